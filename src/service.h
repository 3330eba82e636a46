// The service's entry point: command line, start-up in its fixed order, main loop.
//
// The process's first thread reads the configuration and sets up logging, then hands the
// rest of start-up and the main loop to a thread of its own ("vz-main") and waits for
// SIGTERM or SIGINT. Either signal, or a main loop that ends, runs the one stop path
// (stopService in service.cpp): the stream's buffer goes into the outbox, a post in
// flight is cancelled, the tasks stop and the process exits with status 0.
#pragma once

namespace app {

// Runs the service; returns only for -h and --version (0), for --check (0 or 1) and for a
// bad command line (2).
// The two fatal start-up failures end the process from inside with status 1, the stop
// path with status 0.
int RunService(int argc, char** argv);

}  // namespace app
