/*
 * Counts storage faults process-wide and keeps a failing store from flooding the log. Failed
 * counts each fault but logs only the first of a run; Worked logs the run's length and resets it,
 * so that the next failure is logged again.
 */
#include "quop/utils/storage_faults.h"

#include <atomic>
#include <utility>

#include <spdlog/spdlog.h>

namespace quop {
namespace {

std::atomic<std::uint64_t> faults{0};

}  // namespace

void CountStorageFault(std::uint64_t count) { faults.fetch_add(count, std::memory_order_relaxed); }

std::uint64_t StorageFaults() { return faults.load(std::memory_order_relaxed); }

StorageFaultLog::StorageFaultLog(std::string component, std::string what)
    : component_(std::move(component)), what_(std::move(what)) {}

void StorageFaultLog::Failed(std::string_view line) {
  CountStorageFault();
  if (failures_++ == 0) spdlog::error("{} {}", component_, line);
}

void StorageFaultLog::Worked() {
  if (failures_ == 0) return;
  spdlog::info("{} Storage of {} works again after {} failures", component_, what_, failures_);
  failures_ = 0;
}

}  // namespace quop
