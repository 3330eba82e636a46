/*
 * Passes each message through two queues: Queue encodes it into waiting_, Fill moves it to
 * inflight_ and copies its bytes out, and Complete drops it. The encoded packet stays in inflight_
 * so that Resend can repeat it. Received changes what is repeated, not the order.
 */
#include "mqtt/publish_window.h"

#include <algorithm>

#include "mqtt/packets.h"

namespace quop::detail {

Status PublishWindow::Queue(std::string_view topic, std::string_view payload, int qos) {
  if (waiting_.size() >= kMaxWaiting || waitingBytes_ + payload.size() > kMaxWaitingBytes) {
    return Fail("outgoing queue full", ErrorCode::QueueFull);
  }
  const std::uint16_t id = ids_.Take();
  if (id == 0) return Fail("too many messages in flight", ErrorCode::QueueFull);
  Unacknowledged message{id, {}, false};
  mqtt::EncodePublish(message.packet, topic, payload, qos, id);
  waitingBytes_ += message.packet.size();
  waiting_.push_back(std::move(message));
  return {};
}

void PublishWindow::Fill(std::string& out) {
  while (!waiting_.empty() && inflight_.size() < kInflight) {
    Unacknowledged& next = waiting_.front();
    // Subtracted before the move below, which may leave the packet empty.
    waitingBytes_ -= next.packet.size();
    out += next.packet;
    inflight_.push_back(std::move(next));
    waiting_.pop_front();
  }
}

void PublishWindow::Received(std::uint16_t id) {
  for (auto& message : inflight_) {
    if (message.id == id) message.released = true;
  }
}

bool PublishWindow::Complete(std::uint16_t id) {
  // Acknowledgements come in order as a rule: the oldest is found first.
  const auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const auto& m) { return m.id == id; });
  if (it == inflight_.end()) return false;  // not ours (any more): nothing to release
  inflight_.erase(it);
  // Reached only for a message found above, so a stray acknowledgement cannot free an identifier
  // that a request holds.
  ids_.Release(id);
  return true;
}

void PublishWindow::Resend(std::string& out) {
  for (auto& message : inflight_) {
    if (message.released) {
      mqtt::EncodeIdOnly(out, mqtt::PacketType::Pubrel, message.id);
    } else {
      // A QoS 1 PUBLISH that starts with 0x32 becomes 0x3A; setting the bit again changes nothing.
      message.packet[0] = static_cast<char>(message.packet[0] | 0x08);  // DUP
      out += message.packet;
    }
  }
}

void PublishWindow::HoldIds() {
  for (const auto& message : inflight_) ids_.Hold(message.id);
  // Waiting packets already have their identifier encoded, so no one else may take it.
  for (const auto& message : waiting_) ids_.Hold(message.id);
}

}  // namespace quop::detail
