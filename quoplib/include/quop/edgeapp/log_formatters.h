// Record formats of the service's logger.
//
// Text records: "<time> <colour>LEVEL<reset> <message>", with colour codes always, also
// when the output is no terminal. JSON records: one object per line,
// {"time":"...","level":"...","msg":"..."}. Times are local; text records write
// "2024-05-01T13:04:05.12", JSON records "2024-05-01 13:04:05.12" (milliseconds with
// trailing zeros dropped, and the point too when nothing is left).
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

class TextLogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class JsonLogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace quop::edgeapp
