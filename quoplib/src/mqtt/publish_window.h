// PublishWindow: the QoS 1 and 2 messages a session keeps until the broker acknowledges
// them. At most kInflight are on the wire at a time, oldest first; up to kMaxWaiting (and
// kMaxWaitingBytes) wait behind them. Each holds its packet identifier from Queue until
// the broker acknowledges it for good (PUBACK, PUBCOMP), across reconnections.
//
// The window writes the packets it sends into the caller's outgoing bytes and never
// touches a socket. Not thread-safe: the session guards it, and the PacketIds it shares
// with the session's requests, with its outgoing lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "mqtt/packet_ids.h"
#include "quop/errors.h"

namespace quop::detail {

class PublishWindow {
 public:
  static constexpr std::size_t kInflight = 100;
  static constexpr std::size_t kMaxWaiting = 1000;
  static constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;

  explicit PublishWindow(PacketIds& ids) : ids_(ids) {}

  // Encodes a QoS 1 or 2 message under a new identifier and queues it behind the window.
  // Errors (QueueFull): "outgoing queue full", "too many messages in flight" (no free
  // identifier).
  [[nodiscard]] Status Queue(std::string_view topic, std::string_view payload, int qos);
  // Moves waiting messages onto the wire, appending their PUBLISH to `out`, while the
  // window has room.
  void Fill(std::string& out);
  // PUBREC: the broker has the QoS 2 message `id`; from now on a reconnection sends its
  // PUBREL instead of the message.
  void Received(std::uint16_t id);
  // PUBACK or PUBCOMP: the message `id` leaves the window and frees its identifier.
  // False when no message on the wire has that identifier.
  bool Complete(std::uint16_t id);
  // After a reconnection: appends to `out`, oldest first, what the messages on the wire
  // need sent again: their PUBLISH marked DUP, or the PUBREL of those received.
  void Resend(std::string& out);
  // Takes the identifiers of every message kept here again (after PacketIds::ReleaseAll).
  void HoldIds();

  std::size_t InFlight() const { return inflight_.size(); }
  std::size_t Waiting() const { return waiting_.size(); }
  std::size_t WaitingBytes() const { return waitingBytes_; }

 private:
  struct Unacknowledged {
    std::uint16_t id = 0;
    std::string packet;     // the PUBLISH; marked DUP once sent again
    bool released = false;  // QoS 2: PUBREC came and PUBREL went; that is what is resent
  };

  PacketIds& ids_;
  std::deque<Unacknowledged> inflight_;  // on the wire (or to be sent again), oldest first
  std::deque<Unacknowledged> waiting_;   // behind the window
  std::size_t waitingBytes_ = 0;         // the encoded size of waiting_
};

}  // namespace quop::detail
