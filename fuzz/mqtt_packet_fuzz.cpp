// Reads outside bytes as a stream of packets from the broker, the way the session does,
// and checks what the decoder promises: it never reads past its buffer, a packet takes
// at least two and at most the limit's bytes, a packet waiting for more names a size
// beyond what is there, and a decoded PUBLISH or acknowledgement encodes back to a packet
// that decodes to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quoplib/src/mqtt/packets.h"

namespace {

using namespace quop::detail::mqtt;

constexpr std::size_t kLimit = 64 * 1024;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkReencoded(const Incoming& packet) {
  std::string encoded;
  switch (packet.type) {
    case PacketType::Publish:
      EncodePublish(encoded, packet.topic, packet.payload, packet.qos, packet.packetID);
      break;
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
    case PacketType::Unsuback:
      EncodeIdOnly(encoded, packet.type, packet.packetID);
      break;
    default:
      return;
  }
  const Decoded again = Decode(encoded, kLimit + 16);
  if (again.state != Decoded::State::Packet || again.size != encoded.size()) std::abort();
  const Incoming& p = again.packet;
  if (p.type != packet.type || p.packetID != packet.packetID || p.qos != packet.qos || p.topic != packet.topic ||
      p.payload != packet.payload) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const Decoded d = Decode(rest, kLimit);
    if (d.state == Decoded::State::Malformed) {
      if (*d.error == '\0') std::abort();
      return 0;
    }
    if (d.state == Decoded::State::NeedMore) {
      if (d.size != 0 && (d.size <= rest.size() || d.size > std::max(kLimit, kMaxPublishHead))) std::abort();
      return 0;
    }
    if (d.state == Decoded::State::TooLarge) {
      if (d.size <= kLimit || d.packet.type != PacketType::Publish || !inside(d.packet.topic, rest)) std::abort();
      if (d.size > rest.size()) return 0;
      rest.remove_prefix(d.size);
      continue;
    }
    if (d.size < 2 || d.size > rest.size() || d.size > kLimit) std::abort();
    const std::string_view taken = rest.substr(0, d.size);
    if (!inside(d.packet.topic, taken) || !inside(d.packet.payload, taken) || !inside(d.packet.grants, taken)) {
      std::abort();
    }
    checkReencoded(d.packet);
    rest.remove_prefix(d.size);
  }
}
