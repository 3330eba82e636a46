// ServiceStatus: the operator's view of the data flow, as counters that the service's
// tasks update and one line of text that reports them: readings received, batches
// posted, batches waiting in the outbox, the time of the last successful post and the
// last error.
//
// Threads: every task may update and read it; counters are atomics, the texts and the
// post time are guarded by the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class ServiceStatus {
 public:
  using Clock = std::chrono::system_clock;

  // The process's status, which the service's tasks update.
  static ServiceStatus& Process();

  // `count` device readings were handed to the batching stream.
  void ReadingsReceived(std::uint64_t count);
  // A batch was taken by the endpoint at `when`.
  void BatchPosted(Clock::time_point when);
  // How many batches wait to be posted.
  void SetOutboxWaiting(std::uint64_t count);
  // Reads the number of waiting batches whenever the line is made, in place of the value
  // set above; an empty function stops that.
  void SetOutboxWaitingSource(std::function<std::uint64_t()> source);
  // The latest failure, kept until the next one.
  void RecordError(std::string_view text);

  // One line: "readings received: 12, batches posted: 3, batches waiting: 0,
  // last post: 2026-05-01 10:00:00 UTC, last error: none".
  std::string Text() const;

 private:
  std::atomic<std::uint64_t> readings_{0};
  std::atomic<std::uint64_t> batchesPosted_{0};
  std::atomic<std::uint64_t> outboxWaiting_{0};
  mutable std::mutex mutex_;  // guards lastPost_, lastError_ and waitingSource_
  std::optional<Clock::time_point> lastPost_;
  std::string lastError_;
  std::function<std::uint64_t()> waitingSource_;
};

}  // namespace app
