#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace testsupport {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LoggedLine> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LoggedLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LoggedLine> LogCapture::Lines() const { return sink_->Lines(); }

std::size_t LogCapture::Count(const std::string& fragment) const {
  std::size_t count = 0;
  for (const auto& line : sink_->Lines()) {
    if (line.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

bool LogCapture::WaitFor(const std::string& fragment, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Contains(fragment)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
