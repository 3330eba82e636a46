// The operator's configuration check (`--check`): reads what a start would read and says
// whether a start would accept it, without starting anything.
#pragma once

#include <cstdio>
#include <string>

namespace app {

// Loads `workDir`/data/config.json (or, when there is none yet, the seed a start would
// copy, `workDir`/defaults/config.json) and `workDir`/defaults/app-manifest.json as a
// start does. Prints "configuration OK" to `out`, or each problem as "<file>: <error>"
// to `problems`. Writes no file and no log. Returns the exit status: 0 or 1.
int CheckConfiguration(const std::string& workDir, std::FILE* out, std::FILE* problems);

}  // namespace app
