// Record formats of the service's logger.
//
// Text records: "<time> <colour>LEVEL<reset> <message>", with colour codes always, also
// when the output is a pipe or a file. JSON records: one object per line,
// {"time":"...","level":"...","msg":"..."}. Times are local; text records write
// "2024-05-01T13:04:05.12", JSON records "2024-05-01 13:04:05.12" (milliseconds with
// trailing zeros dropped, and the point too when nothing is left).
//
// For the systemd journal (LogStyle::Journal) every record starts with its syslog
// priority, "<3>" for an error, and text records leave out the time and the colour
// codes, which the journal keeps or has no use for: "<6>INFO <message>".
//
// Called by spdlog on the logging thread, under the sink's lock.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>

namespace quop::edgeapp {

// Local time of `time` as date, `separator`, time and up to three fraction digits.
std::string LogTimestamp(std::chrono::system_clock::time_point time, char separator);

enum class LogStyle { Plain, Journal };

// The syslog priority of a level: 2 for critical, 3 error, 4 warning, 6 info, 7 debug and trace.
int SyslogPriority(spdlog::level::level_enum level);

class TextLogFormatter final : public spdlog::formatter {
 public:
  explicit TextLogFormatter(LogStyle style = LogStyle::Plain) : style_(style) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  LogStyle style_;
};

class JsonLogFormatter final : public spdlog::formatter {
 public:
  explicit JsonLogFormatter(LogStyle style = LogStyle::Plain) : style_(style) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  LogStyle style_;
};

}  // namespace quop::edgeapp
