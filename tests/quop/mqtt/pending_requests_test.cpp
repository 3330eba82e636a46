// Requests waiting for the broker's answer, without a socket: an answer reaches only the
// request still waiting under its identifier, a lost connection ends every waiting one,
// and a wait ends at its deadline or stop.
#include "quoplib/src/mqtt/pending_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quop::detail {
namespace {

using namespace std::chrono_literals;
using State = RequestState;

// OpenLocked runs under the lock taken here. The lock ends with this function, so the tests do not
// hold it when they call Settle, FailAll or Await.
void open(PendingRequests& requests, std::uint16_t id) {
  auto lock = requests.Lock();
  requests.OpenLocked(id);
}

TEST(SubackOutcome, GrantsEachFilterOrRefusesTheRequest) {
  struct Case {
    const char* name;
    std::string codes;
    State state;
    std::vector<std::uint8_t> grants;
    std::string error;
  };
  // The lengths are given because a string built from a bare literal would end at the first \x00.
  // Codes 0 to 2 are grants. A single other code refuses the whole request, yet the grants still
  // list every code, so the caller can see which filter failed; the error names the code in
  // decimal, 0x80 as 128.
  const std::vector<Case> cases = {
      {"all granted", std::string("\x00\x01\x02", 3), State::Granted, {0, 1, 2}, ""},
      {"one refused", std::string("\x01\x80", 2), State::Refused, {1, 0x80},
       "subscription refused by the broker (code 128)"},
      {"an unknown code counts as refused", std::string("\x00\x03", 2), State::Refused, {0, 3},
       "subscription refused by the broker (code 3)"},
      {"no codes", "", State::Granted, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ack = SubackOutcome(c.codes);
    EXPECT_EQ(ack.state, c.state);
    EXPECT_EQ(ack.grants, c.grants);
    EXPECT_EQ(ack.error, c.error);
  }
}

TEST(PendingRequests, AnAnswerReachesOnlyTheRequestWaitingUnderItsIdentifier) {
  PendingRequests requests;
  requests.Settle(9, RequestAck{State::Granted, ""});  // nobody waits under 9 yet
  open(requests, 9);
  open(requests, 10);
  requests.Settle(10, RequestAck{State::Refused, "first"});
  requests.Settle(10, RequestAck{State::Granted, "second"});  // a second answer changes nothing

  // A wait of 0ms returns whatever has been settled by now, or times out at once. The default stop
  // token never asks for a stop, so it plays no part.
  const auto nine = requests.Await(9, 0ms, {});
  EXPECT_EQ(nine.state, State::TimedOut) << "an answer before the request was registered is not its answer";
  EXPECT_EQ(nine.error, "timed out");
  const auto ten = requests.Await(10, 0ms, {});
  EXPECT_EQ(ten.state, State::Refused);
  EXPECT_EQ(ten.error, "first");
}

TEST(PendingRequests, ALateAnswerDoesNotReachTheNextRequestUnderTheSameIdentifier) {
  PendingRequests requests;
  open(requests, 5);
  // Timing out must also drop the request. If it stayed registered, the answer below would be
  // stored under 5 and could be taken for the answer to the next request.
  EXPECT_EQ(requests.Await(5, 0ms, {}).state, State::TimedOut);
  requests.Settle(5, RequestAck{State::Granted, ""});  // the answer to the request given up
  open(requests, 5);
  EXPECT_EQ(requests.Await(5, 0ms, {}).state, State::TimedOut);
}

TEST(PendingRequests, AnEndedConnectionFailsTheRequestsStillWaiting) {
  PendingRequests requests;
  open(requests, 1);
  open(requests, 2);
  requests.Settle(1, RequestAck{State::Granted, ""});
  // Only request 2 is still waiting here. Request 1 has its answer, which must survive the failure
  // even though nobody has collected it yet.
  requests.FailAll(State::ConnectionLost, "connection lost");
  requests.Settle(2, RequestAck{State::Granted, ""});  // too late: the failure stands

  EXPECT_EQ(requests.Await(1, 0ms, {}).state, State::Granted);
  const auto two = requests.Await(2, 0ms, {});
  EXPECT_EQ(two.state, State::ConnectionLost);
  EXPECT_EQ(two.error, "connection lost");
}

TEST(PendingRequests, AWaitEndsWithTheAnswerOrTheFailureFromTheNetworkThread) {
  struct Case {
    const char* name;
    std::function<void(PendingRequests&)> answer;
    State state;
  };
  const std::vector<Case> cases = {
      {"answered", [](PendingRequests& r) { r.Settle(3, RequestAck{State::Granted, ""}); }, State::Granted},
      {"connection lost", [](PendingRequests& r) { r.FailAll(State::ConnectionLost, "connection lost"); },
       State::ConnectionLost},
      {"stopped", [](PendingRequests& r) { r.FailAll(State::NotConnected, "not connected"); },
       State::NotConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRequests requests;
    open(requests, 3);
    // The answer may come before the wait starts or during it, and both orders must give the same
    // state. The thread is declared after the requests, so it is joined before they are destroyed.
    std::jthread network([&] { c.answer(requests); });
    // A wait that missed the answer would end at this deadline as timed out.
    EXPECT_EQ(requests.Await(3, 30s, {}).state, c.state);
  }
}

TEST(PendingRequests, AStopEndsTheWaitAsTimedOut) {
  PendingRequests requests;
  open(requests, 4);
  std::stop_source stop;
  // The stop is requested before the wait begins, so the wait has to check it on entry and not
  // only react to a later request. The caller sees the same state and text as for a passed
  // deadline.
  stop.request_stop();
  const auto ack = requests.Await(4, 30s, stop.get_token());
  EXPECT_EQ(ack.state, State::TimedOut);
  EXPECT_EQ(ack.error, "timed out");
}

}  // namespace
}  // namespace quop::detail
