// MqttTransport's subscriptions: each one recorded with where it stands, and the renewal
// task that sends what the broker does not hold after a connection, and retries what it
// refused when due.
#include "quop/transport/mqtt_transport.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/session.h"
#include "mqtt/subscription_book.h"
#include "quop/utils/ascii_text.h"

namespace quop {

namespace {

// Bounds the wait for one answer. A renewal round sends its requests one after another under
// subMutex_, so other subscription calls may wait for several such periods.
constexpr auto kSubscribeTimeout = std::chrono::seconds(20);

}  // namespace

// ---- subscriptions ----

Status MqttTransport::Subscribe(std::string_view topic) { return Subscribe(topic, subQos_); }

// Holds subMutex_ while waiting for the broker, so that subscribing, unsubscribing and renewing
// take turns and the book changes in the order of the answers. A blank topic succeeds with nothing
// sent or recorded.
Status MqttTransport::Subscribe(std::string_view topicIn, std::uint8_t qos) {
  if (IsBlank(topicIn)) return {};
  if (qos > 2) return Fail("invalid QoS");
  const std::string topic = AddGlobalPrefixToTopic(globalTopicPrefix_, topicIn);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  if (!session_) return Fail(clientError_);
  const std::vector<std::pair<std::string, int>> request{{topic, qos}};
  std::unique_lock lock(subMutex_);
  using State = detail::MqttSession::AckState;
  // If 7 is read here and the link is made anew during the wait, the answer is booked under 7
  // while connectionNumber_ is already 8, so it can be told from an answer of the new connection.
  const std::uint64_t connection = connectionNumber_.load();
  const auto ack = session_->Subscribe(request, kSubscribeTimeout);
  // Returns before Record, so a request the session finds invalid is not entered for renewal.
  if (ack.state == State::Invalid) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", ack.error);
    return Fail(ack.error);
  }
  // From here on the subscription stays recorded whatever the answer, so a caller given an error
  // may still see it granted by a later renewal.
  subs_->Record(topic, qos);
  Status outcome;
  switch (ack.state) {
    case State::NotConnected:
    case State::ConnectionLost:
      // Sent by the renewal once the connection is up.
      spdlog::debug("<MqttAd> Not connected, subscription recorded :{}", topic);
      break;
    case State::TimedOut:
      spdlog::error("<MqttAd> Subscribe operation timed out");
      subs_->Unanswered(request, std::chrono::steady_clock::now());
      outcome = Fail("subscribe timed out", ErrorCode::TimedOut);
      break;
    default:
      // Reached for granted and refused requests. A false result means that the grants do not
      // match the request in number.
      if (!takeAnswerLocked(request, ack.grants, connection)) {
        spdlog::error("<MqttAd> Can't subscribe. Error :{}", ack.error);
      }
      if (ack.state != State::Granted) outcome = Fail(ack.error);
      break;
  }
  // Released first, so the renewal thread does not wake only to block on this mutex.
  lock.unlock();
  wakeRenewal();  // the renewal sends what this left waiting, or retries it when due
  return outcome;
}

// The caller holds subMutex_ and passes the topic with its global prefix, as the book stores it.
// After a time-out or a refusal the topic stays in the book.
Status MqttTransport::unsubscribeRecorded(const std::string& topic) {
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", topic);
  if (!session_) return Fail(clientError_);
  using State = detail::MqttSession::AckState;
  const auto ack = session_->Unsubscribe(topic, kSubscribeTimeout);
  switch (ack.state) {
    case State::Granted:
    case State::NotConnected:
    case State::ConnectionLost:
      // A clean session forgets its subscriptions with the connection.
      break;
    case State::TimedOut:
      spdlog::error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out", ErrorCode::TimedOut);
    case State::Refused:
    case State::Invalid:
      return Fail(ack.error);
  }
  subs_->Forget(topic);
  // Taken again from the book, since the forgotten topic may have been among the refused ones.
  refusedSubscriptions_ = subs_->Refused();
  return {};
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  std::lock_guard lock(subMutex_);
  return unsubscribeRecorded(AddGlobalPrefixToTopic(globalTopicPrefix_, topic));
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics;
  {
    // The names are copied first, because unsubscribeRecorded removes entries from the book.
    std::lock_guard lock(subMutex_);
    for (const auto& [topic, qos] : subs_->Asked()) topics.push_back(topic);
  }
  for (const auto& topic : topics) {
    // Locked anew for each topic, so other callers can get in between. The recorded names already
    // carry the prefix, which Unsubscribe would add a second time.
    std::lock_guard lock(subMutex_);
    if (auto result = unsubscribeRecorded(topic); !result) {
      spdlog::error("{}", Wrap("unsubscribing from topic", result.error()).Text());
    }
  }
}

// The topics returned include the global prefix.
std::map<std::string, std::uint8_t> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subMutex_);
  return subs_->Asked();
}

// ---- renewal ----

void MqttTransport::wakeRenewal() {
  {
    // Setting the flag under the mutex keeps a wake-up from slipping between the renewal thread's
    // test and its wait.
    std::lock_guard lock(renewMutex_);
    renewPending_ = true;
  }
  renewSignal_.notify_all();
}

void MqttTransport::renewLoop(const std::stop_token& stop) {
  auto next = std::chrono::steady_clock::time_point::max();
  while (true) {
    std::optional<bool> sessionPresent;
    {
      std::unique_lock lock(renewMutex_);
      const auto woken = [this] { return renewPending_; };
      // The maximum time means that no retry is due: only a wake-up or a stop ends the wait.
      if (next == std::chrono::steady_clock::time_point::max()) {
        renewSignal_.wait(lock, stop, woken);
      } else {
        renewSignal_.wait_until(lock, stop, next, woken);
      }
      if (stop.stop_requested()) return;
      // Cleared before the round, so a wake-up that arrives during it starts another one.
      renewPending_ = false;
      // sessionPresent stays empty when a retry or a new subscription, not a connection, caused
      // the round.
      if (std::exchange(connectPending_, false)) sessionPresent = std::exchange(sessionKept_, true);
    }
    next = renewSubscriptions(stop, sessionPresent);
  }
}

std::chrono::steady_clock::time_point MqttTransport::renewSubscriptions(const std::stop_token& stop,
                                                                        std::optional<bool> sessionPresent) {
  constexpr auto kNothingDue = std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(subMutex_);
  // Told to the book even if the connection is already gone again: connectPending_ has been
  // cleared, so the news would otherwise be lost.
  if (sessionPresent) subs_->Connected(*sessionPresent, connectionNumber_.load());
  if (!session_->IsConnected()) return kNothingDue;
  for (const auto& request : subs_->Due(std::chrono::steady_clock::now())) {
    // Read before sending: a connection that comes up meanwhile counts as a later one.
    const std::uint64_t connection = connectionNumber_.load();
    const auto ack = session_->Subscribe(request, kSubscribeTimeout, stop);
    // Leaves without booking the answer, as a wait cut short by the stop says nothing about the
    // broker.
    if (stop.stop_requested()) return kNothingDue;
    using State = detail::MqttSession::AckState;
    // The next connection starts a round of its own.
    if (ack.state == State::NotConnected || ack.state == State::ConnectionLost) return kNothingDue;
    if (!takeAnswerLocked(request, ack.grants, connection)) {
      spdlog::error("Can't subscribe. Error :{}", ack.state == State::TimedOut ? "subscribe timed out" : ack.error);
    }
  }
  return subs_->NextDue();
}

// The caller holds subMutex_. Grants belong to topics by position, so one grant for two topics
// leaves the whole request unanswered. True means that the broker answered for each topic, not
// that it accepted them.
bool MqttTransport::takeAnswerLocked(const std::vector<std::pair<std::string, int>>& request,
                                     const std::vector<std::uint8_t>& grants, std::uint64_t connection) {
  const auto now = std::chrono::steady_clock::now();
  const bool answered = grants.size() == request.size();
  if (answered) {
    subs_->Answered(request, grants, now, connection);
  } else {
    subs_->Unanswered(request, now);
  }
  refusedSubscriptions_ = subs_->Refused();
  return answered;
}

}  // namespace quop
