// The MQTT 3.1.1 packets a client sends and receives. Encoders append to a byte string;
// the decoder reads one packet from the front of a buffer without copying or allocating:
// the texts it returns point into that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quop::detail::mqtt {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The largest remaining length the protocol can express.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
  std::string_view clientID;
  std::string_view username;  // empty: none
  std::string_view password;  // empty: none
  bool cleanSession = true;
  std::uint16_t keepAliveSeconds = 0;
};

void EncodeConnect(std::string& out, const ConnectFields& fields);
// `packetID` is written for QoS 1 and 2 only.
void EncodePublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                   std::uint16_t packetID);
// PUBACK, PUBREC, PUBREL or PUBCOMP: a packet that carries nothing but its identifier.
void EncodeIdOnly(std::string& out, PacketType type, std::uint16_t packetID);
void EncodeSubscribe(std::string& out, std::uint16_t packetID,
                     const std::vector<std::pair<std::string, int>>& topics);
void EncodeUnsubscribe(std::string& out, std::uint16_t packetID, std::string_view topic);
void EncodePingreq(std::string& out);
void EncodeDisconnect(std::string& out);

// One packet read from the broker. Only the fields of its type are set.
struct Incoming {
  PacketType type = PacketType::Pingresp;
  std::uint16_t packetID = 0;   // PUBLISH at QoS 1/2, the acknowledgements
  std::uint8_t returnCode = 0;  // CONNACK
  bool sessionPresent = false;  // CONNACK
  int qos = 0;                  // PUBLISH
  bool dup = false;             // PUBLISH
  bool retain = false;          // PUBLISH
  std::string_view topic;       // PUBLISH
  std::string_view payload;     // PUBLISH
  std::string_view grants;      // SUBACK: one return code per topic
};

// The most bytes a PUBLISH needs before its payload: fixed header, topic, identifier.
inline constexpr std::size_t kMaxPublishHead = 5 + 2 + 65535 + 2;

struct Decoded {
  // TooLarge: a PUBLISH over the size limit, to be skipped; its head is decoded (topic,
  // QoS, identifier, flags; no payload) so that it can be acknowledged.
  enum class State { Packet, NeedMore, Malformed, TooLarge };
  State state = State::NeedMore;
  // Packet and TooLarge: the bytes of the whole packet. NeedMore: the bytes needed before
  // the packet (or the head of one too large) can be decoded, once its header is
  // complete, else 0.
  std::size_t size = 0;
  Incoming packet;
  const char* error = "";  // Malformed: why
};

// Reads the packet at the front of `buffer`. A PUBLISH larger than `maxPacketSize` bytes
// in all is TooLarge; any other packet that large is malformed.
[[nodiscard]] Decoded Decode(std::string_view buffer, std::size_t maxPacketSize);

}  // namespace quop::detail::mqtt
