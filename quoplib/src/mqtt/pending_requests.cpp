/*
 * Matches each waiting thread with the answer to its request through one map, keyed by packet
 * identifier and guarded by one mutex. Await sleeps until Settle or FailAll marks its entry done,
 * then erases it. An answer that comes later finds no entry and is dropped.
 */
#include "mqtt/pending_requests.h"

#include <algorithm>
#include <utility>

namespace quop::detail {

RequestAck SubackOutcome(std::string_view codes) {
  RequestAck ack{RequestState::Granted, ""};
  for (const char code : codes) {
    const auto granted = static_cast<std::uint8_t>(code);
    ack.grants.push_back(granted);
    // One refusal decides the state, but every code is kept: bytes 01 80 give Refused, "code 128"
    // and grants {1, 128}.
    if (granted > 2) {
      ack.state = RequestState::Refused;
      ack.error = "subscription refused by the broker (code " + std::to_string(granted) + ")";
    }
  }
  return ack;
}

RequestAck PendingRequests::Await(int packetID, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  std::unique_lock lock(requestsMutex_);
  const auto deadline = Clock::now() + timeout;
  while (!pending_[packetID].done && !stop.stop_requested()) {
    // A stop request does not signal this condition, so the wait ends at least every 100 ms to
    // check for one.
    if (answered_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      break;
    }
  }
  RequestAck ack = pending_[packetID].done ? pending_[packetID].ack : RequestAck{RequestState::TimedOut, "timed out"};
  pending_.erase(packetID);
  return ack;
}

void PendingRequests::Settle(std::uint16_t packetID, RequestAck ack) {
  std::lock_guard lock(requestsMutex_);
  if (auto it = pending_.find(packetID); it != pending_.end() && !it->second.done) {
    it->second.done = true;
    it->second.ack = std::move(ack);
    answered_.notify_all();
  }
}

void PendingRequests::FailAll(RequestState state, const std::string& error) {
  std::lock_guard lock(requestsMutex_);
  for (auto& [id, pending] : pending_) {
    // An answer settled but not yet collected stays as it is.
    if (pending.done) continue;
    pending.done = true;
    pending.ack = RequestAck{state, error};
  }
  answered_.notify_all();
}

}  // namespace quop::detail
