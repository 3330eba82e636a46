// The hub token against a real broker: the cloud bridge's request and answers, the first
// fetch's sources of the token and the states it leaves, and the fetching that goes on
// when the first round got none.
#include "src/uplink/hub_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "quop/batching/streams.h"
#include "quop/message/message.h"
#include "src/app_identity.h"
#include "src/uplink/uplink.h"
#include "tests/support/cloud_bridge.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/test_files.h"
#include "tests/support/transport_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Written out in full here, so a change in the address the app gives for answers fails the check
// of ResponseToTopic below.
constexpr char kResponseTopic[] = "pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1";

// The wait for one answer of the cloud bridge.
constexpr std::int64_t kAnswerTimeoutSec = 1;

// An uplink whose first fetch makes `attempts` short requests.
UplinkOptions shortWaits(int attempts = 1) {
  UplinkOptions options;
  options.tokenStart = {.internetLimit = 10ms, .internetCheckPause = 1ms, .attempts = attempts, .pause = 10ms};
  options.tokenFirstPause = 20ms;
  // With a silent bridge each request lasts this whole second, so a first round of one attempt
  // ends after little more than 1 s, well inside the 10 s and 20 s waits of the tests.
  options.tokenAnswerTimeoutSec = 1;
  // No delay after the first token and no pacing: an upload goes as soon as it can.
  options.sender.batchInterval = std::chrono::milliseconds(0);
  return options;
}

using testsupport::CloudBridge;

// Configs and lifecycle are shared with the uplink under test: a test sets the configs before
// StartHubToken and reads the outcome from the lifecycle's two states.
class HubTokenTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    // The base goes first, since broker.Uri() is needed for the transport on the next line.
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "hub-token-test");
    configs->Path = dir / "config.json";
    // Uploads go to the local HTTP server, where the last test reads their authorization header.
    configs->ZeziReUrl = http.Url();
    // A known starting state: a later RUNNING must come from the token fetch, and a failed fetch
    // must leave this value as it is.
    lifecycle->SetAppState("NOT_CONFIGURED");
  }

  // Members are destroyed in reverse order, so the directory and the HTTP server outlive the
  // fixture's hold on the transport.
  testsupport::TempDir dir{"vz-hub-token"};
  testsupport::HttpServerFixture http;
  std::shared_ptr<quop::MqttTransport> transport;
  std::shared_ptr<Configs> configs = std::make_shared<Configs>();
  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle = quop::edgeapp::NewAppLifecycle();
};

// ---- the request to the cloud bridge ----

TEST_F(HubTokenTest, FirstAnswerIsTakenWithoutRetryLines) {
  testsupport::LogCapture log;
  // Declared outside the block because the result is checked after the bridge is gone.
  quop::Result<std::string> token = quop::Fail("not asked");
  {
    CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("tok-123"));
    token = LoadHubTokenFromCB(transport, kHubTokenAppName, kAnswerTimeoutSec);
    // No second request follows the answer.
    EXPECT_TRUE(testsupport::NothingHappensFor(50ms, [&] { return bridge.Requests().size() > 1; }));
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

TEST_F(HubTokenTest, EachRequestWithoutAnAnswerSaysSoOnceAndALaterRequestTakesTheAnswer) {
  testsupport::LogCapture log;
  // The number says which request gets the answer: with 3, the first two calls time out and the
  // third returns "late".
  CloudBridge bridge(broker.Uri(), 3, "evt.clbridge.auth_token_report", std::string("late"));
  // `missed` is also the expected line count: 1 after the first call, 2 after the second. The
  // answered third call must leave it at 2.
  for (std::size_t missed = 1; missed <= 2; ++missed) {
    const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kAnswerTimeoutSec);
    ASSERT_FALSE(token) << missed;
    EXPECT_EQ(token.error().Code(), quop::ErrorCode::TimedOut);
    EXPECT_EQ(log.Count("CB is not responding.Retrying"), missed);
  }
  const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kAnswerTimeoutSec);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "late");
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 2u);
  EXPECT_EQ(bridge.Requests().size(), 3u) << "one request per call";
}

TEST_F(HubTokenTest, AnswerOutcomes) {
  struct Case {
    std::string type;
    quop::QuopValue value;
    // Holds one of three expectations: a value, an error with its exact text, or an error with
    // empty text, which stands for a wrong value type and is compared by prefix.
    quop::Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"evt.clbridge.auth_token_report", std::string(""), std::string("")},
      {"evt.app.something_else", std::string("tok"), quop::Fail("wrong response msg type")},
      {"evt.clbridge.auth_token_report", std::int64_t{5}, quop::Fail("")},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, gone at the end of the iteration, so an earlier case's answer
    // cannot serve a later one.
    CloudBridge bridge(broker.Uri(), 1, c.type, c.value);
    const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kAnswerTimeoutSec);
    // Stops the test on a mismatch, because the branches below read the value or the error of both
    // results.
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

TEST_F(HubTokenTest, SilentBridgeGivesTheTimeOut) {
  testsupport::LogCapture log;
  // No bridge exists in this test, so nothing answers the request and the call ends by its own
  // time limit.
  const auto token = LoadHubTokenFromCB(transport, kHubTokenAppName, kAnswerTimeoutSec);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Code(), quop::ErrorCode::TimedOut);
  EXPECT_EQ(log.Count("CB is not responding.Retrying"), 1u);
}

// ---- the first fetch at start-up ----

TEST_F(HubTokenTest, StartTakesTheDevTokenWithoutAskingTheBridge) {
  testsupport::LogCapture log;
  // This bridge would answer the very first request, with a token different from the configured
  // one.
  CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("from-bridge"));
  configs->DevHubToken = "dev-tok";
  const auto uplink = NewUplink(transport, lifecycle, configs, shortWaits());
  uplink->StartHubToken({});

  // Checked without waiting: the dev token has to be in force by the time StartHubToken returns,
  // unlike a token from the bridge.
  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
  EXPECT_TRUE(log.Contains("<main> Using dev token from config file"));
  EXPECT_EQ(log.Count("<main> Hub token is set."), 1u);
  // Watches for a while, since a request sent in the background could arrive after the checks
  // above.
  EXPECT_TRUE(testsupport::NothingHappensFor(100ms, [&] { return !bridge.Requests().empty(); }));
}

TEST_F(HubTokenTest, StartAsksTheBridgeInTheBackground) {
  testsupport::LogCapture log;
  CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("cb-tok"));
  const auto uplink = NewUplink(transport, lifecycle, configs, shortWaits());
  uplink->StartHubToken({});

  ASSERT_TRUE(testsupport::WaitUntil([&] { return lifecycle->AppState() == "RUNNING"; }, 10s));
  // Not waited for, so the line must already be written when the state shows RUNNING.
  EXPECT_EQ(log.Count("<main> Hub token is set."), 1u);
  EXPECT_EQ(bridge.Requests().size(), 1u);
}

TEST_F(HubTokenTest, StartFailuresDisconnectAndLeaveTheAppUnconfigured) {
  struct Case {
    const char* name;
    std::string devToken;
    quop::Status broker;
    const char* answerType;  // the bridge's answer, none when null
  };
  // The first case shows that a dev token does not make up for a failed broker connection: the app
  // still ends up disconnected and unconfigured.
  const std::vector<Case> cases = {
      {"dev token, broker unreachable", "dev-tok", quop::Fail("connection refused"), nullptr},
      {"silent cloud bridge", "", {}, nullptr},
      {"answer of another type", "", {}, "evt.clbridge.something_else"},
  };
  for (const auto& c : cases) {
    // Set in every round, because the configs outlive the iteration and would carry the first
    // case's dev token into the next.
    configs->DevHubToken = c.devToken;
    // Reset each time, otherwise the DISCONNECTED left by the previous case would satisfy the wait
    // below at once.
    lifecycle->SetConnectionState("CONNECTED");
    // Declared before the uplink, so the bridge is still there while the uplink is being
    // destroyed.
    std::optional<CloudBridge> bridge;
    if (c.answerType != nullptr) bridge.emplace(broker.Uri(), 1, c.answerType, std::string("tok"));
    const auto uplink = NewUplink(transport, lifecycle, configs, shortWaits());
    uplink->StartHubToken(c.broker);

    EXPECT_TRUE(testsupport::WaitUntil([&] { return lifecycle->ConnectionState() == "DISCONNECTED"; }, 10s)) << c.name;
    EXPECT_EQ(lifecycle->AppState(), "NOT_CONFIGURED") << c.name;
  }
}

TEST_F(HubTokenTest, AfterAFailedFirstRoundTheBridgeIsAskedUntilItAnswers) {
  testsupport::LogCapture log;
  // Request 1 goes unanswered and ends the single-attempt first round; request 2, from the
  // fetching that goes on afterwards, gets the token.
  CloudBridge bridge(broker.Uri(), 2, "evt.clbridge.auth_token_report", std::string("cb-late"));
  const auto uplink = NewUplink(transport, lifecycle, configs, shortWaits(1));
  uplink->StartHubToken({});

  ASSERT_TRUE(testsupport::WaitUntil([&] { return lifecycle->AppState() == "RUNNING"; }, 20s));
  // The failed first round set this state, and the token's later arrival moves the app state
  // alone.
  EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");
  EXPECT_TRUE(log.Contains("<main> Hub token is set."));
  EXPECT_EQ(bridge.Requests().size(), 2u);

  // The next upload carries the token.
  const auto stream = quop::NewBufferedStream(10, std::chrono::milliseconds(0), true);
  uplink->Collect(*stream);
  uplink->Start();
  stream->EnqueueMessage("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", quop::QuopMessage{});
  // Flushed by hand, so the single message goes out without waiting for the stream to fill.
  stream->FlushBuffer();
  // Must hold before the first request is read by index below.
  ASSERT_TRUE(http.WaitForRequests(1, 10s));
  EXPECT_EQ(http.Requests()[0].Header("authorization"), "Bearer cb-late");
  // The capture has run since before the first request, so this covers the fetch as well as the
  // upload that used the token.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("cb-late"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace app
