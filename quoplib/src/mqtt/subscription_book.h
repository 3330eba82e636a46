// SubscriptionBook: every subscription the transport recorded, with the QoS asked and
// where it stands with the broker: waiting to be sent, granted (at some QoS) or refused.
// It decides what a round of subscribing sends, takes in the broker's answers and logs
// what an operator needs of them: a refusal names its filter, a QoS granted below the
// one asked is warned about.
//
// Waiting filters go one request per QoS. A refused filter goes alone, again and again
// after a pause from 1 s doubling up to kRefusedRetryMax, until it is granted; a request
// that got no answer is tried again after a pause of up to kUnansweredRetryMax. A
// granted filter is not sent again unless a connection comes up without the broker's
// session of this client.
//
// Not thread-safe: the transport guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quop::detail {

class SubscriptionBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Request = std::vector<std::pair<std::string, int>>;

  static constexpr auto kRetryMin = std::chrono::seconds(1);
  static constexpr auto kRefusedRetryMax = std::chrono::minutes(4);
  static constexpr auto kUnansweredRetryMax = std::chrono::minutes(1);
  static constexpr std::uint8_t kRefusal = 0x80;

  // Records the filter (or its new QoS) as waiting to be sent at once.
  void Record(const std::string& filter, std::uint8_t qos);
  void Forget(const std::string& filter);
  // Connection number `connection` came up. With `sessionPresent` the broker still
  // holds what it granted; everything else is sent at once, but for what this connection
  // granted already.
  void Connected(bool sessionPresent, std::uint64_t connection);

  // What is due at `now`: the waiting filters, one request per QoS, then each refused
  // filter whose pause is over, alone.
  [[nodiscard]] std::vector<Request> Due(Clock::time_point now) const;
  // When something falls due next; Clock::time_point::max() when nothing waits.
  [[nodiscard]] Clock::time_point NextDue() const;

  // The broker's answer to `request`, sent on connection number `connection` (or a
  // later one): one code per filter, the QoS granted or a refusal.
  void Answered(const Request& request, std::span<const std::uint8_t> codes, Clock::time_point now,
                std::uint64_t connection);
  // `request` got no answer: its filters are sent again after a pause.
  void Unanswered(const Request& request, Clock::time_point now);

  // Filter -> QoS asked.
  [[nodiscard]] std::map<std::string, std::uint8_t> Asked() const;
  // Filters whose last answer was a refusal.
  [[nodiscard]] std::size_t Refused() const;

 private:
  enum class State { Waiting, Granted, Refused };
  struct Entry {
    std::uint8_t qos = 0;
    State state = State::Waiting;
    Clock::time_point due{};  // Waiting or Refused: sent from then on
    Clock::duration pause = kRetryMin;  // the next pause after a failure
    std::uint64_t grantedOn = 0;  // Granted: the number of the connection it was sent on
  };

  std::map<std::string, Entry> entries_;
};

}  // namespace quop::detail
