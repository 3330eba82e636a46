/*
 * Keeps one flag per 16-bit identifier and searches them in a circle from where the last search
 * stopped.
 */
#include "mqtt/packet_ids.h"

#include <algorithm>
#include <cstddef>

namespace quop::detail {
namespace {

constexpr std::size_t kPacketIDs = 65536;

}  // namespace

PacketIds::PacketIds() : inUse_(kPacketIDs, false) {}

std::uint16_t PacketIds::Take() {
  // 65535 tries visit 1 to 65535 once each, so a full table ends the loop.
  for (std::size_t tried = 0; tried < kPacketIDs - 1; ++tried) {
    const std::uint16_t id = next_;
    next_ = next_ == 65535 ? 1 : static_cast<std::uint16_t>(next_ + 1);
    if (!inUse_[id]) {
      inUse_[id] = true;
      return id;
    }
  }
  return 0;
}

void PacketIds::ReleaseAll() { std::fill(inUse_.begin(), inUse_.end(), false); }

}  // namespace quop::detail
