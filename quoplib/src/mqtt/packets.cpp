/*
 * Writes and reads MQTT 3.1.1 control packets as plain bytes, with no state kept between calls.
 * The encoders append to the caller's string and work out the remaining length first, because it
 * precedes the body; that sum has to match the bytes appended afterwards. Decode looks at the
 * start of a receive buffer and reports one packet, a malformed one, an oversized PUBLISH, or a
 * result left in its initial state when more bytes are needed. The caller drops the reported size
 * from its buffer and calls again.
 */
#include "mqtt/packets.h"

namespace quop::detail::mqtt {
namespace {

void putByte(std::string& out, unsigned value) { out.push_back(static_cast<char>(value & 0xFFU)); }

void putU16(std::string& out, std::size_t value) {
  putByte(out, static_cast<unsigned>(value >> 8));
  putByte(out, static_cast<unsigned>(value));
}

// The text must not exceed 65535 bytes, the most its two-byte length prefix can express.
void putText(std::string& out, std::string_view text) {
  putU16(out, text.size());
  out.append(text);
}

void putHeader(std::string& out, unsigned first, std::size_t remaining) {
  putByte(out, first);
  // Seven bits go into each byte, lowest first, and the top bit says that another follows: 321 is
  // 65 + 2 * 128 and becomes 0xC1 0x02. Testing at the end of the loop makes a length of 0 still
  // write its one byte.
  do {
    unsigned digit = remaining % 128;
    remaining /= 128;
    if (remaining > 0) digit |= 0x80U;
    putByte(out, digit);
  } while (remaining > 0);
}

unsigned typeBits(PacketType type) { return static_cast<unsigned>(type) << 4; }

std::uint16_t readU16(std::string_view bytes, std::size_t at) {
  // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other
  // half. The caller makes sure that `at + 1` lies inside `bytes`.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

Decoded malformed(const char* why) {
  Decoded result;
  result.state = Decoded::State::Malformed;
  result.error = why;
  return result;
}

// The body of a packet that holds only an identifier.
bool readIdOnly(std::string_view body, Incoming& packet) {
  // Zero is refused because MQTT does not allow it as a packet identifier.
  if (body.size() != 2) return false;
  packet.packetID = readU16(body, 0);
  return packet.packetID != 0;
}

}  // namespace

void EncodeConnect(std::string& out, const ConnectFields& fields) {
  const bool hasPassword = !fields.password.empty();
  // A password is only ever sent after a user name, if need be an empty one.
  const bool hasUser = !fields.username.empty() || hasPassword;
  // The 10 bytes are the length-prefixed "MQTT" (6), the level (1), the flags (1) and the
  // keep-alive (2); the next 2 are the client identifier's prefix. Client "abc" without a user
  // gives 15.
  std::size_t remaining = 10 + 2 + fields.clientID.size();
  if (hasUser) remaining += 2 + fields.username.size();
  if (hasPassword) remaining += 2 + fields.password.size();
  putHeader(out, typeBits(PacketType::Connect), remaining);
  putText(out, "MQTT");
  putByte(out, 4);  // protocol level 3.1.1
  unsigned flags = 0;
  if (hasUser) flags |= 0x80U;
  if (hasPassword) flags |= 0x40U;
  if (fields.cleanSession) flags |= 0x02U;
  putByte(out, flags);
  putU16(out, fields.keepAliveSeconds);
  // The order of client identifier, user name and password is fixed by the protocol; the flags
  // only tell which of them are there.
  putText(out, fields.clientID);
  if (hasUser) putText(out, fields.username);
  if (hasPassword) putText(out, fields.password);
}

void EncodePublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                   std::uint16_t packetID) {
  // The identifier takes its two bytes only above QoS 0, where `packetID` must be non-zero; at QoS
  // 0 it is ignored.
  const std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  putHeader(out, typeBits(PacketType::Publish) | (static_cast<unsigned>(qos) << 1), remaining);
  putText(out, topic);
  if (qos > 0) putU16(out, packetID);
  out.append(payload);
}

void EncodeIdOnly(std::string& out, PacketType type, std::uint16_t packetID) {
  // MQTT fixes the low four bits of PUBREL at 0010, unlike the other acknowledgements, and a
  // receiver must refuse anything else.
  putHeader(out, typeBits(type) | (type == PacketType::Pubrel ? 0x02U : 0U), 2);
  putU16(out, packetID);
}

void EncodeSubscribe(std::string& out, std::uint16_t packetID,
                     const std::vector<std::pair<std::string, int>>& topics) {
  std::size_t remaining = 2;
  // A topic costs its two-byte prefix, its text and one QoS byte, so "a/b" adds 6.
  for (const auto& [topic, qos] : topics) remaining += 2 + topic.size() + 1;
  putHeader(out, typeBits(PacketType::Subscribe) | 0x02U, remaining);
  putU16(out, packetID);
  for (const auto& [topic, qos] : topics) {
    putText(out, topic);
    putByte(out, static_cast<unsigned>(qos));
  }
}

void EncodeUnsubscribe(std::string& out, std::uint16_t packetID, std::string_view topic) {
  putHeader(out, typeBits(PacketType::Unsubscribe) | 0x02U, 2 + 2 + topic.size());
  putU16(out, packetID);
  putText(out, topic);
}

void EncodePingreq(std::string& out) { putHeader(out, typeBits(PacketType::Pingreq), 0); }

void EncodeDisconnect(std::string& out) { putHeader(out, typeBits(PacketType::Disconnect), 0); }

namespace {

// The head of a PUBLISH over the size limit; `rest` is what follows its fixed header.
Decoded decodeTooLarge(std::string_view rest, std::size_t headerSize, std::size_t total, unsigned flags) {
  Decoded result;
  Incoming& packet = result.packet;
  packet.type = PacketType::Publish;
  packet.qos = static_cast<int>((flags >> 1) & 0x03U);
  packet.dup = (flags & 0x08U) != 0;
  packet.retain = (flags & 0x01U) != 0;
  if (packet.qos == 3) return malformed("PUBLISH with QoS 3");
  if (rest.size() < 2) {
    // Here `size` is not a packet's length but the number of buffered bytes needed before another
    // try can get further.
    result.size = headerSize + 2;
    return result;
  }
  const std::size_t topicSize = readU16(rest, 0);
  if (topicSize == 0) return malformed("malformed PUBLISH topic");
  // For topic "a/b" at QoS 1 the head is 2 + 3 + 2 = 7 bytes; the payload is not waited for.
  const std::size_t head = 2 + topicSize + (packet.qos > 0 ? 2 : 0);
  // A head running past the packet's own end can never be completed, so it is refused before more
  // bytes are asked for.
  if (head > total - headerSize) return malformed("malformed PUBLISH topic");
  if (rest.size() < head) {
    result.size = headerSize + head;
    return result;
  }
  packet.topic = rest.substr(2, topicSize);
  if (packet.qos > 0) {
    packet.packetID = readU16(rest, 2 + topicSize);
    if (packet.packetID == 0) return malformed("PUBLISH with packet identifier 0");
  }
  result.state = Decoded::State::TooLarge;
  // This counts the whole packet, including payload bytes that may not have arrived yet, so the
  // caller has to skip those as they come in.
  result.size = total;
  return result;
}

}  // namespace

Decoded Decode(std::string_view buffer, std::size_t maxPacketSize) {
  Decoded result;
  if (buffer.size() < 2) return result;
  std::size_t remaining = 0;
  std::size_t headerSize = 1;
  for (unsigned shift = 0;; shift += 7) {
    // Checked before the buffer's size, so four length bytes that all announce another are refused
    // without waiting for a fifth.
    if (headerSize == 5) return malformed("remaining length longer than four bytes");
    if (headerSize >= buffer.size()) return result;
    const auto digit = static_cast<unsigned char>(buffer[headerSize++]);
    // The reverse of putHeader: 0xC1 0x02 gives 65 + (2 << 7) = 321, and with three header bytes a
    // total of 324.
    remaining |= static_cast<std::size_t>(digit & 0x7FU) << shift;
    if ((digit & 0x80U) == 0) break;
  }
  const std::size_t total = headerSize + remaining;
  const auto first = static_cast<unsigned char>(buffer[0]);
  const unsigned flags = first & 0x0FU;
  Incoming& packet = result.packet;
  packet.type = static_cast<PacketType>(first >> 4);
  // The limit is tested before completeness, so an oversized packet is settled from its head
  // instead of being buffered whole.
  if (total > maxPacketSize) {
    if (packet.type != PacketType::Publish) return malformed("packet larger than the size limit");
    return decodeTooLarge(buffer.substr(headerSize), headerSize, total, flags);
  }
  if (buffer.size() < total) {
    result.size = total;
    return result;
  }

  const std::string_view body = buffer.substr(headerSize, remaining);
  switch (packet.type) {
    case PacketType::Connack:
      if (flags != 0 || body.size() != 2) return malformed("malformed CONNACK");
      // Only the lowest bit, session present, may be set in this byte.
      if ((static_cast<unsigned char>(body[0]) & 0xFEU) != 0) return malformed("malformed CONNACK");
      packet.sessionPresent = body[0] != 0;
      packet.returnCode = static_cast<std::uint8_t>(body[1]);
      break;
    case PacketType::Publish: {
      packet.qos = static_cast<int>((flags >> 1) & 0x03U);
      packet.dup = (flags & 0x08U) != 0;
      packet.retain = (flags & 0x01U) != 0;
      if (packet.qos == 3) return malformed("PUBLISH with QoS 3");
      if (body.size() < 2) return malformed("truncated PUBLISH");
      const std::size_t topicSize = readU16(body, 0);
      std::size_t at = 2 + topicSize;
      // This check must precede the substr below, which would otherwise shorten the topic silently
      // when its stated length runs past the body.
      if (topicSize == 0 || at > body.size()) return malformed("malformed PUBLISH topic");
      packet.topic = body.substr(2, topicSize);
      if (packet.qos > 0) {
        if (at + 2 > body.size()) return malformed("truncated PUBLISH");
        packet.packetID = readU16(body, at);
        if (packet.packetID == 0) return malformed("PUBLISH with packet identifier 0");
        at += 2;
      }
      // `at` is at most the body's size here, so a PUBLISH without payload yields an empty view.
      packet.payload = body.substr(at);
      break;
    }
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubcomp:
    case PacketType::Unsuback:
      if (flags != 0 || !readIdOnly(body, packet)) return malformed("malformed acknowledgement");
      break;
    case PacketType::Pubrel:
      if (flags != 0x02U || !readIdOnly(body, packet)) return malformed("malformed PUBREL");
      break;
    case PacketType::Suback:
      // Three bytes are the least: the identifier and one return code, with one more code per
      // further topic.
      if (flags != 0 || body.size() < 3) return malformed("malformed SUBACK");
      packet.packetID = readU16(body, 0);
      if (packet.packetID == 0) return malformed("malformed SUBACK");
      packet.grants = body.substr(2);
      break;
    case PacketType::Pingresp:
      if (flags != 0 || !body.empty()) return malformed("malformed PINGRESP");
      break;
    default:
      return malformed("packet type a client does not receive");
  }
  result.state = Decoded::State::Packet;
  result.size = total;
  return result;
}

}  // namespace quop::detail::mqtt
