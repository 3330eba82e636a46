// The service's fatal start-up stop: the only way the process ends from inside.
#pragma once

#include <string_view>

namespace app {

// Prints `errorText` to standard output (no line end), `message` and a line end to
// standard error, and ends the process with exit status 1. No other clean-up is done.
[[noreturn]] void FatalStop(std::string_view errorText, std::string_view message);

}  // namespace app
