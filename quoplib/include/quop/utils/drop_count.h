// The process-wide count of messages that a full bounded queue had to let go: reports a
// delivery queue could not take, events a busy listener missed, readings an outbox had to
// give up. Every drop is also logged where it happens; the count is for the operator's
// status line. Any thread may count and read.
#pragma once

#include <cstdint>

namespace quop {

void CountDroppedMessages(std::uint64_t count = 1);
std::uint64_t DroppedMessages();

}  // namespace quop
