// ChildProcess: a program that a test starts and ends itself (a broker, openssl).
//
// Only the process started here is ever signalled, by its PID. The child's standard output
// and error go to a file of the test's choosing. The child gets SIGTERM when the thread
// that started it ends (Linux parent-death signal), so a crashed test run leaves no
// broker behind; start children from the test's own thread (GoogleTest's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path or a name looked up in PATH) with its output
  // appended to `outputFile`. Throws std::runtime_error when it cannot be started.
  void Start(const std::vector<std::string>& argv, const std::string& outputFile);

  // True while the child has not exited (reaps it when it has).
  bool Running();

  // SIGTERM, up to `grace` for the child to exit, then SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  pid_t Pid() const { return pid_; }
  // The exit status of an ended child (as waitpid reports it), -1 while running.
  int WaitStatus() const { return waitStatus_; }

 private:
  pid_t pid_ = -1;
  int waitStatus_ = -1;
};

// Runs a program to its end; returns its exit code, or -1 when it was killed after
// `timeout` or ended by a signal. Its output is appended to `outputFile`.
int RunToCompletion(const std::vector<std::string>& argv, const std::string& outputFile,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The whole text of a file, empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace testsupport
