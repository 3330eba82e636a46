// PacketIds: the packet identifiers of one client (1 to 65535), shared by its QoS 1 and 2
// messages and its requests. Take hands out the next free one after the one taken last,
// wrapping after 65535, so an identifier just freed is not used again at once.
//
// Not thread-safe: the session guards it with its outgoing lock.
#pragma once

#include <cstdint>
#include <vector>

namespace quop::detail {

class PacketIds {
 public:
  PacketIds();

  // A free identifier, now taken; 0 when all are taken.
  [[nodiscard]] std::uint16_t Take();
  void Hold(std::uint16_t id) { inUse_[id] = true; }
  void Release(std::uint16_t id) { inUse_[id] = false; }
  void ReleaseAll();
  bool InUse(std::uint16_t id) const { return inUse_[id]; }

 private:
  std::vector<bool> inUse_;  // by identifier; 0 is never handed out
  std::uint16_t next_ = 1;
};

}  // namespace quop::detail
