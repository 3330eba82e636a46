/*
 * Runs LoadHubTokenFromCB against a broker and checks the token or error it returns, along with
 * the retry lines it logs. The fixture supplies the transport that asks, while a peer on its own
 * thread plays the answering side. A test creates that peer before asking, because the request
 * must find a subscriber. Leaving the peer's scope stops its thread.
 */
#include "src/utils/hub_token.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "quoplib/message.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
constexpr char kResponseTopic[] = "pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1";

const HubTokenRetry kShortRetry{.attempts = 3, .answerTimeoutSec = 1, .pause = 10ms};

// Plays the cloud bridge: answers the n-th request (counting from 1) and every later one
// with a message of `type` carrying `value`, on the request's "resp_to", correlated by its uid.
class CloudBridge {
 public:
  CloudBridge(const std::string& uri, int answerFrom, std::string type, quop::QuopValue value)
      : peer_(uri, "cloud-bridge") {
    EXPECT_TRUE(peer_.Subscribe(kRequestTopic));
    // The thread outlives the constructor call, so it owns its copies of the answer's type and
    // value.
    thread_ = std::jthread([this, answerFrom, type = std::move(type), value = std::move(value)](std::stop_token stop) {
      std::size_t seen = 0;
      while (!stop.stop_requested()) {
        // The result is indexed from the first message on, so seen + 1 means at least one new
        // request. The 100ms limit lets the loop notice a stop request when nothing arrives.
        const auto got = peer_.WaitForMessages(kRequestTopic, seen + 1, 100ms);
        for (; seen < got.size(); ++seen) {
          auto request = quop::NewMessageFromBytes(got[seen].payload).message;
          // A failed ASSERT returns from the lambda only, which ends this thread while the test
          // body carries on.
          ASSERT_TRUE(request);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
          }
          // With answerFrom 3, seen values 0 and 1 give 1 and 2 and are skipped; seen 2 gives 3
          // and is answered. Skipped requests are already recorded.
          if (static_cast<int>(seen) + 1 < answerFrom) continue;
          auto answer = quop::NewMessage(type, "clbridge", "string", value, std::nullopt, std::nullopt, request.get());
          peer_.Publish(request->ResponseToTopic, answer->SerializeToJson().value());
        }
      }
    });
  }
  ~CloudBridge() {
    thread_.request_stop();
    thread_.join();
  }
  std::vector<quop::QuopMessage> Requests() const {
    // Returns a copy made under the lock, so the caller can read it while the thread keeps
    // appending.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  testsupport::MqttPeer peer_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<quop::QuopMessage> requests_;
  // Declared last so that it starts after, and is destroyed before, the members its loop uses.
  std::jthread thread_;
};

class HubTokenTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "hub-token-test");
  }
  std::shared_ptr<quop::MqttTransport> transport;
};

TEST_F(HubTokenTest, FirstAnswerIsTakenWithoutRetryLines) {
  testsupport::LogCapture log;
  // Lives outside the block so the result can be checked after the bridge has stopped.
  quop::Result<std::string> token = quop::Fail("not asked");
  {
    CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("tok-123"));
    token = LoadHubTokenFromCB(transport, kHubTokenAppName, kShortRetry);
    // Outlasts the 10ms retry pause, so an unwanted second request would show up in the count.
    std::this_thread::sleep_for(50ms);
    const auto requests = bridge.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Type, "cmd.clbridge.get_auth_token");
    EXPECT_EQ(requests[0].Service, "clbridge");
    EXPECT_EQ(requests[0].ValueType, "string");
    EXPECT_EQ(requests[0].ResponseToTopic, kResponseTopic);
  }
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-123");
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 0u);
  EXPECT_EQ(log.Count("tok-123"), 0u) << "the token never reaches a log";
}

TEST_F(HubTokenTest, RetriesUntilTheBridgeAnswers) {
  testsupport::LogCapture log;
  CloudBridge bridge(broker.Uri(), 3, "evt.clbridge.auth_token_report", std::string("late"));
  const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kShortRetry);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "late");
  // Requests 1 and 2 go unanswered and log one line each; the third gets the token.
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 2u);
}

TEST_F(HubTokenTest, AnswerOutcomes) {
  struct Case {
    std::string type;
    quop::QuopValue value;
    quop::Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"evt.clbridge.auth_token_report", std::string(""), std::string("")},
      {"evt.app.something_else", std::string("tok"), quop::Fail("wrong response msg type")},
      {"evt.clbridge.auth_token_report", std::int64_t{5}, quop::Fail("")},
  };
  for (const auto& c : cases) {
    // A fresh bridge per case, gone at the end of the iteration, keeps an earlier case's answer
    // from reaching the next request.
    CloudBridge bridge(broker.Uri(), 1, c.type, c.value);
    const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kShortRetry);
    // Stops here on a mismatch, since the branches below read the value or the error from both
    // results.
    ASSERT_EQ(token.has_value(), c.expected.has_value()) << c.type;
    if (token) {
      EXPECT_EQ(*token, *c.expected);
    } else if (!c.expected.error().Text().empty()) {
      EXPECT_EQ(token.error().Text(), c.expected.error().Text());
    } else {
      // Cases without an exact error text land here, and only the start of the message is
      // compared.
      EXPECT_TRUE(token.error().Text().starts_with("wrong value type. expected string, got"))
          << token.error().Text();
    }
  }
}

TEST_F(HubTokenTest, SilentBridgeGivesTheTimeOutAfterEveryAttempt) {
  testsupport::LogCapture log;
  const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, {.attempts = 2, .answerTimeoutSec = 1, .pause = 10ms});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), quop::ErrRequestTimedOut);
  // Two attempts give two lines, so the last attempt is logged as well, though no request follows
  // it.
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 2u);
}

}  // namespace
}  // namespace app
