// The service's entry point: command line, start-up in its fixed order, main loop.
//
// Runs on the process's first thread, which after start-up spends its life in the main
// loop's waits on the configuration state.
#pragma once

namespace app {

// Runs the service; returns only for -h (0) and for a bad command line (non-zero).
// The two fatal start-up failures end the process from inside.
int RunService(int argc, char** argv);

}  // namespace app
