// LogCapture: records what the process-wide logger writes while it lives, so that tests
// can check log lines. It sets the level to trace. The default logger stays in place when
// a capture ends (threads of the objects under test may still log through it); lines
// then go on to the logger that was the default before the first capture.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct LoggedLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const;
  // Number of lines that contain `fragment`.
  std::size_t Count(const std::string& fragment) const;
  bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }
  // Waits up to `timeoutMs` until a line contains `fragment`.
  bool WaitFor(const std::string& fragment, int timeoutMs = 5000) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
