/*
 * One task polls the status text, pushes it when it differs from the last one pushed and logs it
 * at a slower pace. The status is held by reference and must outlive the task.
 */
#include "src/status/status_reporter.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/systemd/notifier.h"

namespace app {

StatusReporter::StatusReporter(const ServiceStatus& status, StatusReporterOptions options)
    : status_(status), options_(std::move(options)) {
  task_ = std::jthread([this](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "vz-status");
    run(stop);
  });
}

StatusReporter::~StatusReporter() { Stop(); }

void StatusReporter::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void StatusReporter::run(const std::stop_token& stop) {
  const auto push = [this](std::string_view text) {
    if (options_.push) {
      options_.push(text);
    } else {
      Notifier::Status(text);
    }
  };
  std::mutex waitMutex;
  std::condition_variable_any wake;
  std::string pushed;
  auto nextLog = std::chrono::steady_clock::now() + options_.logInterval;
  while (!stop.stop_requested()) {
    std::string text = status_.Text();
    if (text != pushed) {
      push(text);
      pushed = std::move(text);
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= nextLog) {
      // `text` may have been moved from, but `pushed` equals the current line on either path.
      spdlog::info("<status> {}", pushed);
      nextLog = now + options_.logInterval;
    }
    std::unique_lock lock(waitMutex);
    // The constant false predicate ignores spurious wake-ups; passing the stop token lets Stop end
    // the wait without sitting out the period.
    wake.wait_for(lock, stop, options_.pushPeriod, [] { return false; });
  }
}

}  // namespace app
