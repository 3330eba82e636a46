/*
 * A process-wide total that threads update and read without a lock; relaxed order suffices for a
 * lone counter.
 */
#include "quop/utils/drop_count.h"

#include <atomic>

namespace quop {
namespace {

std::atomic<std::uint64_t> dropped{0};

}  // namespace

void CountDroppedMessages(std::uint64_t count) { dropped.fetch_add(count, std::memory_order_relaxed); }

std::uint64_t DroppedMessages() { return dropped.load(std::memory_order_relaxed); }

}  // namespace quop
