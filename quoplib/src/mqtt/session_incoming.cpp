// The network thread's incoming half: a read is cut into packets, each is handled in
// order, and the read's acknowledgements leave in one write after the acknowledgement gate.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "mqtt/packets.h"
#include "mqtt/session.h"
#include "quop/utils/topic_check.h"

namespace quop::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// Larger incoming messages are read and skipped (and acknowledged).
constexpr std::size_t kMaxIncomingPacket = 16 * 1024 * 1024;

std::string refusalText(int code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorised";
    default:
      return "connection refused: code " + std::to_string(code);
  }
}

}  // namespace

Status MqttSession::readAvailable(net::Connection& connection) {
  if (input_.size() < kReadChunk) input_.resize(kReadChunk);
  while (true) {
    auto got = connection.TryRead(std::as_writable_bytes(std::span(input_.data() + inputSize_, input_.size() - inputSize_)));
    if (!got) return Fail(got.error());
    if (got->kind == net::ReadOutcome::Kind::Closed) return Fail("connection closed by the broker");
    if (got->kind == net::ReadOutcome::Kind::NothingYet) {
      readAgain_ = false;
      return {};
    }
    const bool filled = inputSize_ + got->size == input_.size();
    inputSize_ += got->size;

    // The complete packets are handled in order first; then whatever they handed on is
    // made durable (the acknowledgement gate), and only then do their acknowledgements
    // leave, in one write: a message the broker counts as delivered is never only in memory.
    const auto cut = cutPackets();
    if (!cut) return Fail(cut.error());
    if (auto delivered = deliverBatch(connection); !delivered) return delivered;
    keepRest(*cut);
    // A read that did not fill the buffer most likely took everything there was.
    if (!filled && !connection.HasBuffered()) {
      readAgain_ = !batch_.empty();
      lastReadPackets_ = batch_.size();
      return {};
    }
  }
}

Result<MqttSession::Cut> MqttSession::cutPackets() {
  batch_.clear();
  Cut cut;
  // The rest of a message too large to keep goes as it comes.
  cut.used = std::min(skipLeft_, inputSize_);
  skipLeft_ -= cut.used;
  while (skipLeft_ == 0) {
    const auto decoded =
        mqtt::Decode(std::string_view(input_.data() + cut.used, inputSize_ - cut.used), kMaxIncomingPacket);
    if (decoded.state == mqtt::Decoded::State::Malformed) {
      return Fail(std::string("protocol error: ") + decoded.error);
    }
    if (decoded.state == mqtt::Decoded::State::NeedMore) {
      cut.wanted = decoded.size;
      break;
    }
    if (decoded.state == mqtt::Decoded::State::TooLarge) {
      if (auto skipped = skipTooLarge(decoded, cut.used); !skipped) return Fail(skipped.error());
      continue;
    }
    acknowledge(decoded.packet);
    batch_.push_back(decoded.packet);
    cut.used += decoded.size;
  }
  return cut;
}

Status MqttSession::skipTooLarge(const mqtt::Decoded& decoded, std::size_t& at) {
  if (auto valid = ValidatePublishTopic(decoded.packet.topic); !valid) {
    return Fail("protocol error: " + valid.error().Text());
  }
  spdlog::warn("<MqttAd> Message of {} bytes on {} skipped: larger than {} bytes", decoded.size, decoded.packet.topic,
               kMaxIncomingPacket);
  acknowledge(decoded.packet);
  if (decoded.packet.qos == 2) inboundQos2_[decoded.packet.packetID] = true;
  const std::size_t available = inputSize_ - at;
  skipLeft_ = decoded.size - std::min(decoded.size, available);
  at += std::min(decoded.size, available);
  return {};
}

Status MqttSession::deliverBatch(net::Connection& connection) {
  for (const auto& packet : batch_) {
    if (auto handled = handle(packet); !handled) return handled;
    // Handlers may wait (a queue that holds the read, at most 10 s each): the broker
    // still hears from us within the keep-alive, however many messages this read took.
    if (connackSeen_ && settings_.keepAlive.count() > 0 && Clock::now() - lastSent_ >= settings_.keepAlive) {
      if (auto sent = sendPing(connection); !sent) return sent;
    }
  }
  if (!acks_.empty()) {
    if (settings_.beforeAcknowledge) settings_.beforeAcknowledge();
    if (auto sent = sendAll(connection, acks_, Clock::now() + settings_.writeTimeout); !sent) return sent;
    acks_.clear();
    lastSent_ = Clock::now();
  }
  return {};
}

void MqttSession::keepRest(const Cut& cut) {
  // The packets point into the buffer: it moves only now.
  if (cut.used > 0) {
    std::memmove(input_.data(), input_.data() + cut.used, inputSize_ - cut.used);
    inputSize_ -= cut.used;
  }
  if (cut.wanted > input_.size()) {
    input_.resize(cut.wanted);
  } else if (input_.size() > kReadChunk && cut.wanted <= kReadChunk && inputSize_ <= kReadChunk) {
    // A large packet has gone: the buffer returns to its usual size.
    input_.resize(kReadChunk);
    input_.shrink_to_fit();
  }
}

void MqttSession::acknowledge(const mqtt::Incoming& packet) {
  using mqtt::PacketType;
  switch (packet.type) {
    case PacketType::Publish:
      if (packet.qos == 1) mqtt::EncodeIdOnly(acks_, PacketType::Puback, packet.packetID);
      if (packet.qos == 2) mqtt::EncodeIdOnly(acks_, PacketType::Pubrec, packet.packetID);
      return;
    case PacketType::Pubrel:
      mqtt::EncodeIdOnly(acks_, PacketType::Pubcomp, packet.packetID);
      return;
    case PacketType::Pubrec:
      mqtt::EncodeIdOnly(acks_, PacketType::Pubrel, packet.packetID);
      return;
    default:
      return;
  }
}

Status MqttSession::handle(const mqtt::Incoming& packet) {
  using mqtt::PacketType;
  if (!connackSeen_ && packet.type != PacketType::Connack) return Fail("protocol error: packet before CONNACK");
  switch (packet.type) {
    case PacketType::Connack:
      return onConnack(packet);
    case PacketType::Publish:
      return onPublish(packet);
    case PacketType::Pubrel:
      inboundQos2_[packet.packetID] = false;
      return {};  // answered by acknowledge
    case PacketType::Pubrec: {
      // Answered by acknowledge with PUBREL, which is what a reconnection sends again.
      std::lock_guard lock(outMutex_);
      window_.Received(packet.packetID);
      return {};
    }
    case PacketType::Puback:
    case PacketType::Pubcomp:
      completePublish(packet.packetID);
      return {};
    case PacketType::Suback:
      settle(packet.packetID, SubackOutcome(packet.grants));
      return {};
    case PacketType::Unsuback:
      settle(packet.packetID, Ack{AckState::Granted, ""});
      return {};
    case PacketType::Pingresp:
      pingOutstanding_ = false;
      return {};
    default:
      return Fail("protocol error: unexpected packet");
  }
}

Status MqttSession::onConnack(const mqtt::Incoming& packet) {
  if (connackSeen_) return Fail("protocol error: second CONNACK");
  connackSeen_ = true;
  if (packet.returnCode != 0) {
    spdlog::info("<MqttAd> The broker refused the connection: {}", refusalText(packet.returnCode));
    return Fail(refusalText(packet.returnCode));
  }
  // A new session holds no message of an earlier one that waits for its PUBREL.
  if (!packet.sessionPresent) std::fill(inboundQos2_.begin(), inboundQos2_.end(), false);
  upSince_ = Clock::now();
  markUp();
  try {
    if (settings_.onConnected) settings_.onConnected(packet.sessionPresent);
  } catch (...) {
    spdlog::error("<MqttAd> connection handler failed");
  }
  finishStart(std::nullopt);
  return {};
}

Status MqttSession::onPublish(const mqtt::Incoming& packet) {
  if (auto valid = ValidatePublishTopic(packet.topic); !valid) return Fail("protocol error: " + valid.error().Text());
  if (packet.qos == 2) {
    // Exactly once: a message whose identifier waits for its PUBREL is a resend.
    if (inboundQos2_[packet.packetID]) return {};
    inboundQos2_[packet.packetID] = true;
  }
  if (settings_.onMessage) settings_.onMessage(packet.topic, packet.payload);
  return {};
}

}  // namespace quop::detail
