#include "src/uplink/hub_token.h"

#include <gtest/gtest.h>

#include <thread>

#include "quop/message.h"
#include "tests/support/cloud_bridge.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr char kResponseTopic[] = "pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1";

const HubTokenRetry kShortRetry{.attempts = 3, .answerTimeoutSec = 1, .pause = 10ms};

using testsupport::CloudBridge;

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
  quop::Result<std::string> token = quop::Fail("not asked");
  {
    CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("tok-123"));
    token = LoadHubTokenFromCB(transport, kHubTokenAppName, kShortRetry);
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
    CloudBridge bridge(broker.Uri(), 1, c.type, c.value);
    const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kShortRetry);
    ASSERT_EQ(token.has_value(), c.expected.has_value()) << c.type;
    if (token) {
      EXPECT_EQ(*token, *c.expected);
    } else if (!c.expected.error().Text().empty()) {
      EXPECT_EQ(token.error().Text(), c.expected.error().Text());
    } else {
      EXPECT_TRUE(token.error().Text().starts_with("wrong value type. expected string, got"))
          << token.error().Text();
    }
  }
}

TEST_F(HubTokenTest, SilentBridgeGivesTheTimeOutAfterEveryAttempt) {
  testsupport::LogCapture log;
  const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, {.attempts = 2, .answerTimeoutSec = 1, .pause = 10ms});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Code(), quop::ErrorCode::TimedOut);
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 2u);
}

}  // namespace
}  // namespace app
