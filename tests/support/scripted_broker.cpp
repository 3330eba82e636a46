/*
 * Runs a small MQTT server on one thread: serve accepts a client, serveClient cuts its byte stream
 * into packets, and what follows the first packet is described, recorded and answered as the
 * script says. Clients are served one at a time, so a second one waits until the first connection
 * ends. The mutex guards the recorded lists, and each addition wakes the waiting accessors; the
 * flags and counters shared between threads are atomic. Polls of 100 ms let the loops notice the
 * stop and drop flags.
 */
#include "tests/support/scripted_broker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace testsupport {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 200 is 72 + 1
// * 128 and becomes 0xC8 0x01. The do loop gives zero its one byte.
void appendRemainingLength(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (length > 0);
}

void appendId(std::string& out, std::uint16_t id) {
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
}

// One send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
// a closed peer a failed call instead of a SIGPIPE that could end the test process.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads two bytes, high one first; answerSubscribe uses it for filter lengths too. The caller must
// make sure that both bytes exist. The casts keep bytes from 0x80 up from turning negative.
int packetIdAt(std::string_view packet, std::size_t at) {
  return (static_cast<unsigned char>(packet[at]) << 8) | static_cast<unsigned char>(packet[at + 1]);
}

// The size of the fixed header of a complete packet.
std::size_t fixedHeaderSize(std::string_view packet) {
  std::size_t size = 2;
  while (size < 5 && (static_cast<unsigned char>(packet[size - 1]) & 0x80) != 0) ++size;
  return size;
}

// The size of the packet at the front of `buffer`, 0 while its header is incomplete.
std::size_t packetSize(std::string_view buffer) {
  std::size_t length = 0;
  for (std::size_t i = 1; i < buffer.size() && i <= 4; ++i) {
    const auto byte = static_cast<unsigned char>(buffer[i]);
    // For the bytes 0x30 0xC8 0x01 the first step adds 72 and the second 1 << 7, so the length is
    // 200 and the whole packet 1 + 2 + 200 = 203 bytes.
    length |= static_cast<std::size_t>(byte & 0x7F) << (7 * (i - 1));
    if ((byte & 0x80) == 0) return 1 + i + length;
  }
  return 0;
}

std::string describe(std::string_view packet, std::size_t headerSize) {
  const auto first = static_cast<unsigned char>(packet[0]);
  if ((first >> 4) == 3) {
    const int qos = (first >> 1) & 3;
    if (qos == 0) return "PUBLISH";
    const std::size_t topicSize = (static_cast<unsigned char>(packet[headerSize]) << 8) |
                                  static_cast<unsigned char>(packet[headerSize + 1]);
    // The identifier follows the topic: with a two-byte header and the topic "a/b" it is at 2 + 2
    // + 3 = 7.
    return "PUBLISH " + std::to_string(packetIdAt(packet, headerSize + 2 + topicSize)) +
           ((first & 0x08) != 0 ? " DUP" : "");
  }
  const auto id = [&] {
    if (packet.size() < headerSize + 2) return std::string("?");
    return std::to_string((static_cast<unsigned char>(packet[headerSize]) << 8) |
                          static_cast<unsigned char>(packet[headerSize + 1]));
  };
  switch (first >> 4) {
    case 4:
      return "PUBACK " + id();
    case 5:
      return "PUBREC " + id();
    case 6:
      return "PUBREL " + id();
    case 7:
      return "PUBCOMP " + id();
    case 8:
      return "SUBSCRIBE " + id();
    case 12:
      return "PINGREQ";
    case 14:
      return "DISCONNECT";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "OTHER 0x%02X", first);
      return text;
    }
  }
}

}  // namespace

std::string MqttPublishPacket(std::string_view topic, std::string_view payload, int qos, std::uint16_t packetID,
                              bool dup, bool retain) {
  std::string packet;
  // The high four bits are the packet type, the low ones the flags: a retained QoS 1 message
  // starts with 0x30 | 0x02 | 0x01 = 0x33.
  packet += static_cast<char>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 0x01 : 0));
  appendRemainingLength(packet, 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  appendId(packet, static_cast<std::uint16_t>(topic.size()));
  packet += topic;
  if (qos > 0) appendId(packet, packetID);
  packet += payload;
  return packet;
}

std::string MqttPubrelPacket(std::uint16_t packetID) {
  // MQTT fixes the low four bits of a PUBREL at 2, hence 0x62 and not 0x60.
  std::string packet{static_cast<char>(0x62), 0x02};
  appendId(packet, packetID);
  return packet;
}

ScriptedBroker::ScriptedBroker(Script script) : script_(std::move(script)), thread_([this] { serve(); }) {}

ScriptedBroker::~ScriptedBroker() {
  done_ = true;
  thread_.join();
}

std::vector<std::string> ScriptedBroker::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ScriptedBroker::Subscription> ScriptedBroker::Subscribes() const {
  std::lock_guard lock(mutex_);
  return subscribes_;
}

bool ScriptedBroker::WaitForSubscribes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so packets that came before the call count as
  // well.
  return changed_.wait_for(lock, timeout, [&] { return subscribes_.size() >= count; });
}

bool ScriptedBroker::WaitForReceived(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::find(received_.begin(), received_.end(), text) != received_.end(); });
}

void ScriptedBroker::record(std::string text) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(text));
  changed_.notify_all();
}

bool ScriptedBroker::answerSubscribe(int client, std::string_view body, int connection) {
  Subscription subscription{connection, {}};
  std::string suback{static_cast<char>(0x90)};
  std::string codes;
  std::vector<std::string> retained;
  // Entries start after the packet identifier, each a two-byte length, the filter and a QoS byte.
  // "a/b" takes 2 + 3 + 1 = 6 bytes, so the next entry is at 8. An entry that is cut short ends
  // the loop and gets no code.
  for (std::size_t at = 2; at + 2 <= body.size();) {
    const std::size_t length = static_cast<std::size_t>(packetIdAt(body, at));
    if (at + 2 + length + 1 > body.size()) break;
    std::string filter(body.substr(at + 2, length));
    const int qos = body[at + 2 + length] & 3;
    at += 2 + length + 1;
    const int nth = ++timesSubscribed_[filter];
    const std::uint8_t code =
        script_.subackCode ? script_.subackCode(filter, qos, connection, nth) : static_cast<std::uint8_t>(qos);
    codes += static_cast<char>(code);
    // Codes 0 to 2 are grants; a refused filter gets no retained messages.
    if (code <= 2) {
      if (const auto found = script_.retainedOnGrant.find(filter); found != script_.retainedOnGrant.end()) {
        retained.insert(retained.end(), found->second.begin(), found->second.end());
      }
    }
    subscription.filters.emplace_back(std::move(filter), qos);
  }
  {
    // Recorded before the SUBACK is written, so a test whose client has seen the answer already
    // finds the request in Subscribes().
    std::lock_guard lock(mutex_);
    subscribes_.push_back(std::move(subscription));
    changed_.notify_all();
  }
  appendRemainingLength(suback, 2 + codes.size());
  // The SUBACK repeats the request's packet identifier, by which the client matches the two.
  suback += body.substr(0, 2);
  suback += codes;
  if (!writeAll(client, suback)) return false;
  for (const auto& packet : retained) {
    if (!writeAll(client, packet)) return false;
  }
  return true;
}

void ScriptedBroker::serve() {
  while (!done_) {
    pollfd p{listener_.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveClient(client);
    ::close(client);
  }
}

void ScriptedBroker::serveClient(int client) {
  const int number = ++connections_;
  std::string input;
  bool connected = false;
  int silentPublishes = 0;
  char buffer[64 * 1024];
  // The exchange clears the drop request as it ends the connection, so the request does not also
  // end the next one.
  while (!done_ && !drop_.exchange(false)) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::read(client, buffer, sizeof buffer);
    if (got <= 0) return;
    input.append(buffer, static_cast<std::size_t>(got));
    // One read may bring several packets or part of one; an incomplete rest stays in input until
    // more bytes arrive.
    for (std::size_t size = packetSize(input); size > 0 && input.size() >= size; size = packetSize(input)) {
      const std::string packet = input.substr(0, size);
      input.erase(0, size);
      // The first packet of a connection is taken as its CONNECT without a look at its type, and
      // is not recorded.
      if (!connected) {
        connected = true;
        const bool sessionPresent = script_.sessionPresentFrom > 0 && number >= script_.sessionPresentFrom;
        const char connack[] = {0x20, 0x02, static_cast<char>(sessionPresent ? 1 : 0),
                                static_cast<char>(script_.connackCode)};
        if (!writeAll(client, std::string_view(connack, sizeof connack))) return;
        if (script_.connackCode != 0) return;
        if (!script_.onFirstConnectionOnly || number == 1) {
          for (const auto& scripted : script_.afterConnack) {
            if (!writeAll(client, scripted)) return;
          }
        }
        if (script_.closeAfterScript) return;
        continue;
      }
      const std::size_t headerSize = fixedHeaderSize(packet);
      const std::string text = describe(packet, headerSize);
      record(text);
      const unsigned type = static_cast<unsigned char>(packet[0]) >> 4;
      const int qos = (static_cast<unsigned char>(packet[0]) >> 1) & 3;
      if (type == 3 && qos > 0) {
        if (number == 1 && script_.silentFirstPublishes > 0) {
          // With silentFirstPublishes at 2, the first message is passed over and the second closes
          // the connection; both are already recorded.
          if (++silentPublishes >= script_.silentFirstPublishes) return;
          continue;
        }
        if (!script_.acknowledgesPublishes) continue;
        // The text is "PUBLISH 7" or "PUBLISH 7 DUP": the 8 skips the word and its space, and stoi
        // stops after the digits.
        const auto id = static_cast<std::uint16_t>(std::stoi(text.substr(8)));
        std::string ack{static_cast<char>(qos == 1 ? 0x40 : 0x50), 0x02};
        appendId(ack, id);
        if (!writeAll(client, ack)) return;
      }
      if (type == 8 && !answerSubscribe(client, std::string_view(packet).substr(headerSize), number)) return;
      // No QoS 2 state is kept, so a PUBREL gets its PUBCOMP whether or not a PUBREC went before
      // it.
      if (type == 6 && script_.acknowledgesPublishes) {
        std::string ack{static_cast<char>(0x70), 0x02};
        appendId(ack, static_cast<std::uint16_t>(packetIdAt(packet, headerSize)));
        if (!writeAll(client, ack)) return;
      }
      if ((static_cast<unsigned char>(packet[0]) >> 4) == 12) {
        // The count runs over all connections, so the extra packets are written once in the
        // broker's life, not once per client.
        if (++pings_ == 1 && !script_.beforeFirstPingAnswer.empty()) {
          if (!writeAll(client, script_.beforeFirstPingAnswer)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const char pingresp[] = {static_cast<char>(0xD0), 0x00};
        if (script_.answersPings && !writeAll(client, std::string_view(pingresp, sizeof pingresp))) return;
      }
    }
  }
}

}  // namespace testsupport
