// PendingRequests: the session's requests (SUBSCRIBE, UNSUBSCRIBE) that wait for the
// broker's answer under their packet identifier. The thread that asked waits in Await;
// the network thread answers with Settle, or fails every request that waits when the
// connection ends.
//
// Thread-safe. A request is registered under Lock() while it is being queued, so that an
// answer read meanwhile finds its entry. Lock order: this lock before the session's
// outgoing lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quop::detail {

// Outcome of a request. Granted: the broker granted every filter. Refused: it refused at
// least one (`grants` says which), or the request got no usable answer (no `grants`).
// Invalid: a filter or QoS the request cannot carry; nothing was sent.
enum class RequestState { Granted, Refused, Invalid, NotConnected, ConnectionLost, TimedOut };
struct RequestAck {
  RequestState state;
  std::string error;
  // A SUBACK's answer for each filter, in the order asked: the QoS granted, or a refusal
  // (0x80).
  std::vector<std::uint8_t> grants{};
};

// The outcome a SUBACK's return codes (one byte per filter) tell.
[[nodiscard]] RequestAck SubackOutcome(std::string_view codes);

class PendingRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // Held while a request is queued and registered.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(requestsMutex_); }
  // Registers the request `packetID` as waiting. The caller holds Lock().
  void OpenLocked(std::uint16_t packetID) { pending_[packetID] = Pending{}; }
  // Waits for the answer to `packetID` at most `timeout` (cut short by `stop`: timed
  // out), then forgets the request.
  [[nodiscard]] RequestAck Await(int packetID, std::chrono::milliseconds timeout, const std::stop_token& stop);
  // Answers the request `packetID`; nothing when none waits under it or it has its answer.
  void Settle(std::uint16_t packetID, RequestAck ack);
  // Every request still waiting gets `state` and `error`.
  void FailAll(RequestState state, const std::string& error);

 private:
  struct Pending {
    bool done = false;
    RequestAck ack{RequestState::TimedOut, ""};
  };

  std::mutex requestsMutex_;  // guards pending_
  std::condition_variable answered_;
  std::map<int, Pending> pending_;
};

}  // namespace quop::detail
