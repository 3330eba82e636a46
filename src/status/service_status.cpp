/*
 * Gathers what the service's tasks report and renders it as one line on demand. Counts go into
 * relaxed atomics, while the post time, the error text and the two replaceable sources sit behind
 * the mutex. Text pulls the remaining figures from the source functions at the moment it is
 * called, so nothing has to push them here.
 */
#include "src/status/service_status.h"

#include <ctime>

#include <fmt/format.h>

#include "quop/utils/drop_count.h"
#include "quop/utils/storage_faults.h"
#include "src/systemd/notifier.h"

namespace app {
namespace {

// Long error texts are cut, so that the status stays one readable line.
constexpr std::size_t kMaxErrorLength = 200;

// gmtime_r fills the caller's own struct, so concurrent calls share no buffer. The epoch gives
// "1970-01-01 00:00:00 UTC", 23 characters of the 32 available.
std::string utcText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return {text, length};
}

}  // namespace

ServiceStatus::ServiceStatus(std::function<std::uint64_t()> droppedSource,
                             std::function<std::uint64_t()> storageFaultsSource)
    : droppedSource_(std::move(droppedSource)), storageFaultsSource_(std::move(storageFaultsSource)) {}

ServiceStatus& ServiceStatus::Process() {
  static ServiceStatus status(quop::DroppedMessages, quop::StorageFaults);
  return status;
}

void ServiceStatus::ReadingsReceived(std::uint64_t count) { readings_.fetch_add(count, std::memory_order_relaxed); }

// The count rises before the lock and Text loads it after releasing the mutex, so a line showing
// this post's time also counts the post.
void ServiceStatus::BatchPosted(Clock::time_point when) {
  batchesPosted_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard guard(mutex_);
  lastPost_ = when;
}

void ServiceStatus::SetOutboxWaitingSource(std::function<std::uint64_t()> source) {
  std::lock_guard guard(mutex_);
  waitingSource_ = std::move(source);
}

void ServiceStatus::SetSubscriptionsRefusedSource(std::function<std::uint64_t()> source) {
  std::lock_guard guard(mutex_);
  refusedSource_ = std::move(source);
}

void ServiceStatus::RecordError(std::string_view text) {
  // The cut comes first and OneLine replaces byte for byte, so a 300-byte text is kept as 200. An
  // empty text makes the line say "none" again.
  std::string kept = Notifier::OneLine(text.substr(0, kMaxErrorLength));
  std::lock_guard guard(mutex_);
  lastError_ = std::move(kept);
}

std::string ServiceStatus::Text() const {
  std::string lastPost = "never";
  std::string lastError = "none";
  std::uint64_t waiting = 0;
  std::uint64_t refused = 0;
  const std::uint64_t dropped = droppedSource_ ? droppedSource_() : 0;
  const std::uint64_t storageFaults = storageFaultsSource_ ? storageFaultsSource_() : 0;
  {
    std::lock_guard guard(mutex_);
    // Both sources run under the mutex: once a setter returns, the old source is no longer
    // running. A source must not call back into a method that locks it, which would deadlock.
    if (waitingSource_) waiting = waitingSource_();
    if (refusedSource_) refused = refusedSource_();
    if (lastPost_) {
      lastPost = utcText(*lastPost_);
    }
    if (!lastError_.empty()) lastError = lastError_;
  }
  // Optional fields carry their own trailing separator, so a zero leaves no gap: two drops alone
  // give "batches waiting: 0, messages dropped: 2, last post: ...".
  const std::string drops = dropped == 0 ? std::string() : fmt::format("messages dropped: {}, ", dropped);
  const std::string storage =
      storageFaults == 0 ? std::string() : fmt::format("storage errors: {}, ", storageFaults);
  const std::string refusals = refused == 0 ? std::string() : fmt::format("subscriptions refused: {}, ", refused);
  return fmt::format(
      "readings received: {}, batches posted: {}, batches waiting: {}, {}{}{}last post: {}, last error: {}",
      readings_.load(std::memory_order_relaxed), batchesPosted_.load(std::memory_order_relaxed), waiting, drops,
      storage, refusals, lastPost, lastError);
}

}  // namespace app
