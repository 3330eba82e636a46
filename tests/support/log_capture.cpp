#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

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

namespace {

// The default logger of every test process once a capture has been made. It is never
// replaced while captures come and go, because threads of the objects under test may
// still be logging through it: it hands each line to the live captures and to the
// sinks of the logger it took over from, at that logger's level.
class CaptureHub : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void Attach(std::shared_ptr<spdlog::sinks::sink> capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(capture));
  }
  void Detach(const std::shared_ptr<spdlog::sinks::sink>& capture) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
  }
  void TakeOver(std::shared_ptr<spdlog::logger> previous) {
    std::lock_guard lock(mutex_);
    previous_ = std::move(previous);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (const auto& capture : captures_) capture->log(msg);
    if (previous_ && previous_->should_log(msg.level)) {
      for (const auto& target : previous_->sinks()) {
        if (target->should_log(msg.level)) target->log(msg);
      }
    }
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> captures_;
  std::shared_ptr<spdlog::logger> previous_;
};

struct Hub {
  std::shared_ptr<CaptureHub> sink = std::make_shared<CaptureHub>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("capture", sink);
};

Hub& hub() {
  static Hub instance;
  return instance;
}

// Installs the hub as the default logger before main, before any thread of a test can
// read the default logger: the logger's pointer is read without synchronisation.
void installHub() {
  Hub& h = hub();
  if (auto current = spdlog::default_logger(); current != h.logger) {
    h.sink->TakeOver(current);
    h.logger->set_level(current->level());
    spdlog::set_default_logger(h.logger);
  }
}

[[maybe_unused]] const bool kHubInstalled = (installHub(), true);

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // A test that set up logging of its own has replaced the hub: it comes back here.
  installHub();
  Hub& h = hub();
  h.logger->set_level(spdlog::level::trace);
  h.sink->Attach(sink_);
}

LogCapture::~LogCapture() { hub().sink->Detach(sink_); }

std::vector<LoggedLine> LogCapture::Lines() const { return sink_->Lines(); }

std::size_t LogCapture::Count(const std::string& fragment) const {
  std::size_t count = 0;
  for (const auto& line : sink_->Lines()) {
    if (line.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

bool LogCapture::WaitFor(const std::string& fragment, int timeoutMs) const {
  return WaitUntil([&] { return Contains(fragment); }, std::chrono::milliseconds(timeoutMs));
}

}  // namespace testsupport
