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

  // `droppedSource` reads how many messages bounded queues had to drop whenever the line
  // is made, `storageFaultsSource` how many writes and syncs of stored data failed; without
  // one the line never shows that field.
  explicit ServiceStatus(std::function<std::uint64_t()> droppedSource = {},
                         std::function<std::uint64_t()> storageFaultsSource = {});

  // The process's status, which the service's tasks update; its drops and storage errors
  // are the library's process-wide counts.
  static ServiceStatus& Process();

  // `count` device readings were handed to the batching stream.
  void ReadingsReceived(std::uint64_t count);
  // A batch was taken by the endpoint at `when`.
  void BatchPosted(Clock::time_point when);
  // Reads the number of batches waiting to be posted whenever the line is made; without
  // one (or after an empty function) the line shows 0.
  void SetOutboxWaitingSource(std::function<std::uint64_t()> source);
  // Reads how many subscriptions the broker refuses whenever the line is made.
  void SetSubscriptionsRefusedSource(std::function<std::uint64_t()> source);

  // The latest failure, kept until the next one.
  void RecordError(std::string_view text);

  // One line: "readings received: 12, batches posted: 3, batches waiting: 0,
  // last post: 2026-05-01 10:00:00 UTC, last error: none", with "messages dropped: N, "
  // before "last post" once a queue has dropped one, "storage errors: N, " after it once
  // a write or sync has failed, and "subscriptions refused: N, " after that while the
  // broker refuses one.
  std::string Text() const;

 private:
  std::atomic<std::uint64_t> readings_{0};
  std::atomic<std::uint64_t> batchesPosted_{0};
  const std::function<std::uint64_t()> droppedSource_;
  const std::function<std::uint64_t()> storageFaultsSource_;
  mutable std::mutex mutex_;  // guards lastPost_, lastError_, waitingSource_ and refusedSource_
  std::optional<Clock::time_point> lastPost_;
  std::string lastError_;
  std::function<std::uint64_t()> waitingSource_;
  std::function<std::uint64_t()> refusedSource_;
};

}  // namespace app
