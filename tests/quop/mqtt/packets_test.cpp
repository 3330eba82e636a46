/*
 * Checks the MQTT packet encoder and decoder on byte strings alone, with no socket. Encoders
 * append to a string that is compared with literal bytes, so a mistake shared by both directions
 * cannot hide there. Decode is then run over a stream of whole packets, over packets cut short,
 * over a publish beyond the size limit and over malformed input. Its state tells the caller
 * whether to take a packet, wait for more bytes, deal with an oversized publish or give up, and
 * its size tells how far the packet reaches.
 */
#include "quoplib/src/mqtt/packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quop::detail::mqtt {
namespace {

using State = Decoded::State;

// Takes ints so that character literals and values above 0x7F can stand in one list without
// narrowing errors. Zero bytes are kept, which a string built from a plain literal would lose.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(MqttPackets, EncodesTheBytesOnTheWire) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  std::vector<Case> cases;
  // Every encoder starts from an empty string, so a row holds exactly one packet. The packets are
  // collected first and compared at the end, where one mismatch does not stop the rest.
  const auto add = [&](const char* name, auto encode, std::string expected) {
    std::string out;
    encode(out);
    cases.push_back({name, std::move(out), std::move(expected)});
  };
  // The remaining length 21 is 10 bytes of protocol name, level, flags and keep-alive, then 4 for
  // the client identifier, 3 for the user and 4 for the password. Flags 0xC2 combine user name
  // (0x80), password (0x40) and clean session (0x02).
  add("connect with user and password", [](std::string& o) { EncodeConnect(o, {"c1", "u", "pw", true, 30}); },
      bytes({0x10, 21, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 30, 0, 2, 'c', '1', 0, 1, 'u', 0, 2, 'p', 'w'}));
  add("connect, persistent session, no credentials",
      [](std::string& o) { EncodeConnect(o, {"c", "", "", false, 0}); },
      bytes({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0, 0, 0, 1, 'c'}));
  // MQTT 3.1.1 does not allow the password flag without the user name flag, so an empty user name
  // goes out as the two length bytes 0, 0 and the flags stay 0xC2.
  add("connect, password without user name", [](std::string& o) { EncodeConnect(o, {"c", "", "p", true, 60}); },
      bytes({0x10, 18, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60, 0, 1, 'c', 0, 0, 0, 1, 'p'}));
  // The identifier 7 is passed but must not appear: a QoS 0 publish carries none. The length 7 is
  // 2 + 3 for the topic and 2 for the payload.
  add("publish qos 0", [](std::string& o) { EncodePublish(o, "a/b", "hi", 0, 7); },
      bytes({0x30, 7, 0, 3, 'a', '/', 'b', 'h', 'i'}));
  // QoS sits in bits 1 and 2 of the first byte, so QoS 1 turns 0x30 into 0x32. The identifier
  // follows the topic, high byte first.
  add("publish qos 1", [](std::string& o) { EncodePublish(o, "t", "x", 1, 0x1234); },
      bytes({0x32, 6, 0, 1, 't', 0x12, 0x34, 'x'}));
  add("puback", [](std::string& o) { EncodeIdOnly(o, PacketType::Puback, 0x0102); }, bytes({0x40, 2, 1, 2}));
  add("pubrel carries its fixed flags", [](std::string& o) { EncodeIdOnly(o, PacketType::Pubrel, 5); },
      bytes({0x62, 2, 0, 5}));
  // The length 12 is 2 for the identifier, then 2 + 3 + 1 and 2 + 1 + 1 for the filters, each
  // followed by its requested QoS.
  add("subscribe two topics",
      [](std::string& o) { EncodeSubscribe(o, 1, {{"a/#", 1}, {"b", 1}}); },
      bytes({0x82, 12, 0, 1, 0, 3, 'a', '/', '#', 1, 0, 1, 'b', 1}));
  add("unsubscribe", [](std::string& o) { EncodeUnsubscribe(o, 9, "a/+"); },
      bytes({0xA2, 7, 0, 9, 0, 3, 'a', '/', '+'}));
  add("pingreq", [](std::string& o) { EncodePingreq(o); }, bytes({0xC0, 0}));
  add("disconnect", [](std::string& o) { EncodeDisconnect(o); }, bytes({0xE0, 0}));
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

  // 205 bytes remaining need two length bytes: 0xCD 0x01.
  std::string big;
  // The remaining length is 2 + 3 + 200 = 205, and the packet is 3 bytes longer: one for the type
  // and two for the length.
  EncodePublish(big, "a/b", std::string(200, 'z'), 0, 0);
  ASSERT_EQ(big.size(), 3u + 205u);
  EXPECT_EQ(big.substr(0, 3), bytes({0x30, 0xCD, 0x01}));
}

TEST(MqttPackets, DecodesWhatTheBrokerSends) {
  std::string stream;
  EncodePublish(stream, "pt:j1/mt:evt", "{\"v\":1}", 1, 42);
  EncodePublish(stream, "t", "", 0, 0);
  stream += bytes({0x20, 2, 1, 0});              // CONNACK, session present
  stream += bytes({0x90, 4, 0, 3, 1, 0x80});     // SUBACK: granted 1, refused
  stream += bytes({0xD0, 0});                    // PINGRESP
  stream += bytes({0x62, 2, 0, 8});              // PUBREL
  stream += bytes({0x34, 6, 0, 1, 'q', 0, 9, 'p'});  // PUBLISH qos 2
  // 0x3B is publish (0x30) with dup (0x08), QoS 1 (0x02) and retain (0x01). Topic and identifier
  // use up all 5 bytes, which leaves the payload empty.
  stream += bytes({0x3B, 5, 0, 1, 'r', 0, 1});       // PUBLISH qos 1, dup and retain, empty payload

  std::vector<Incoming> got;
  std::string_view rest(stream);
  // Each round drops exactly the bytes the decoder reported, so a wrong size would misplace the
  // next packet. The assertion also ends the test on any other state, where a size of 0 would loop
  // for good.
  while (!rest.empty()) {
    const Decoded d = Decode(rest, 1024);
    ASSERT_EQ(d.state, State::Packet) << d.error;
    got.push_back(d.packet);
    rest.remove_prefix(d.size);
  }
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].type, PacketType::Publish);
  EXPECT_EQ(got[0].topic, "pt:j1/mt:evt");
  EXPECT_EQ(got[0].payload, "{\"v\":1}");
  EXPECT_EQ(got[0].qos, 1);
  EXPECT_EQ(got[0].packetID, 42);
  EXPECT_EQ(got[1].qos, 0);
  EXPECT_EQ(got[1].payload, "");
  EXPECT_EQ(got[2].type, PacketType::Connack);
  EXPECT_TRUE(got[2].sessionPresent);
  EXPECT_EQ(got[2].returnCode, 0);
  EXPECT_EQ(got[3].type, PacketType::Suback);
  EXPECT_EQ(got[3].packetID, 3);
  EXPECT_EQ(got[3].grants, bytes({1, 0x80}));
  EXPECT_EQ(got[4].type, PacketType::Pingresp);
  EXPECT_EQ(got[5].type, PacketType::Pubrel);
  EXPECT_EQ(got[5].packetID, 8);
  EXPECT_EQ(got[6].qos, 2);
  EXPECT_EQ(got[6].packetID, 9);
  EXPECT_TRUE(got[7].dup);
  EXPECT_TRUE(got[7].retain);
  EXPECT_EQ(got[7].payload, "");
}

TEST(MqttPackets, WaitsForTheRestOfAPacket) {
  std::string publish;
  // The remaining length is 5 + 2 + 300 = 307, which takes two length bytes. The header is
  // therefore complete at 3 bytes, and from there the size is reported as 310 although the body is
  // still short.
  EncodePublish(publish, "a/b", std::string(300, 'z'), 1, 1);
  // Header incomplete: size unknown; header complete: the whole size is known.
  for (const std::size_t cut : {0u, 1u, 2u}) {
    const Decoded d = Decode(std::string_view(publish).substr(0, cut), 4096);
    EXPECT_EQ(d.state, State::NeedMore) << cut;
    EXPECT_EQ(d.size, 0u) << cut;
  }
  for (const std::size_t cut : {std::size_t{3}, std::size_t{10}, publish.size() - 1}) {
    const Decoded d = Decode(std::string_view(publish).substr(0, cut), 4096);
    EXPECT_EQ(d.state, State::NeedMore) << cut;
    EXPECT_EQ(d.size, publish.size()) << cut;
  }
}

TEST(MqttPackets, APublishOverTheLimitIsDecodedForItsHeadOnly) {
  const std::string payload(2000, 'p');
  // 0xD7 0x0F encodes 0x57 + 15 * 128 = 2007, which is 5 for the topic, 2 for the identifier and
  // 2000 for the payload.
  const std::string publish = bytes({0x3B, 0xD7, 0x0F}) + bytes({0, 3}) + "a/b" + bytes({0x12, 0x34}) + payload;
  ASSERT_EQ(publish.size(), 3u + 0x0F * 128 + 0x57);
  // Its fixed header, then its topic, then its identifier: until then, more is needed.
  for (std::size_t cut : {1u, 3u, 6u, 9u}) {
    const Decoded d = Decode(std::string_view(publish).substr(0, cut), 1024);
    EXPECT_EQ(d.state, State::NeedMore) << cut;
  }
  // Ten bytes are the header (3), the topic with its length (5) and the identifier (2). That is
  // enough to report the publish as too large without waiting for its payload, while the size
  // still covers the whole packet.
  const Decoded d = Decode(std::string_view(publish).substr(0, 10), 1024);
  ASSERT_EQ(d.state, State::TooLarge) << d.error;
  EXPECT_EQ(d.size, publish.size());
  EXPECT_EQ(d.packet.topic, "a/b");
  EXPECT_EQ(d.packet.qos, 1);
  EXPECT_EQ(d.packet.packetID, 0x1234);
  EXPECT_TRUE(d.packet.dup);
  EXPECT_TRUE(d.packet.retain);
  EXPECT_TRUE(d.packet.payload.empty());
}

TEST(MqttPackets, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
  };
  // The limit of 1024 counts the header too: the suback has 8 * 128 = 1024 bytes remaining, so
  // 1027 in all. Only an oversized publish may be TooLarge; an oversized suback is malformed. The
  // oversized publish here is malformed as well, because its topic length 65535 passes the 1025
  // bytes remaining. Several rows are cut short on purpose: they must be refused at once, not
  // answered with NeedMore.
  const std::vector<Case> cases = {
      {"remaining length of five bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"remaining length still open after four bytes", bytes({0x30, 0x80, 0x80, 0x80, 0x80})},
      {"suback larger than the limit", bytes({0x90, 0x80, 0x08}) + std::string(1024, 'x')},
      {"publish too large whose topic passes its end", bytes({0x30, 0x81, 0x08, 0xFF, 0xFF})},
      {"publish too short for its topic length", bytes({0x30, 1, 0})},
      {"publish topic longer than the packet", bytes({0x30, 4, 0, 9, 'a', 'b'})},
      {"publish with an empty topic", bytes({0x30, 3, 0, 0, 'x'})},
      {"publish qos 1 without identifier", bytes({0x32, 3, 0, 1, 't'})},
      {"publish with identifier 0", bytes({0x32, 5, 0, 1, 't', 0, 0})},
      {"publish with qos 3", bytes({0x36, 5, 0, 1, 't', 0, 1})},
      {"connack of three bytes", bytes({0x20, 3, 0, 0, 0})},
      {"connack with reserved flags", bytes({0x20, 2, 2, 0})},
      {"puback of one byte", bytes({0x40, 1, 0})},
      {"puback with flags", bytes({0x41, 2, 0, 1})},
      {"pubrel without its flags", bytes({0x60, 2, 0, 1})},
      {"suback without return codes", bytes({0x90, 2, 0, 1})},
      {"pingresp with a body", bytes({0xD0, 1, 0})},
      {"connect from the broker", bytes({0x10, 0})},
      {"reserved type 0", bytes({0x00, 0})},
      {"reserved type 15", bytes({0xF0, 0})},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.input, 1024);
    EXPECT_EQ(d.state, State::Malformed) << c.name;
    // The wording is left open, but a refusal has to give some reason.
    EXPECT_NE(std::string_view(d.error), "") << c.name;
  }
}

}  // namespace
}  // namespace quop::detail::mqtt
