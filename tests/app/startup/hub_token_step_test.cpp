// The hub-token step against a real broker: where the token comes from, the states it
// leaves, and the bearer token that later uploads carry.
#include "src/startup/hub_token_step.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/support/cloud_bridge.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// One try with a 1 s answer limit lets the step give up quickly when no bridge answers.
const HubTokenStepOptions kShortWaits{
    .internetLimit = 10ms, .internetCheckPause = 1ms, .retry = {.attempts = 1, .answerTimeoutSec = 1, .pause = 1ms}};

class HubTokenStepTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    // The router shares this Configs object, so the server's address goes in before the router is
    // built and started. The app state begins as NOT_CONFIGURED, so a RUNNING seen later must come
    // from a change made after this set-up.
    transport = testsupport::StartedTransport(broker.Uri(), "hub-token-step-test");
    configs->ZeziReUrl = http.Url();
    lifecycle->SetAppState("NOT_CONFIGURED");
    router = NewFromQuopRouter(transport, lifecycle, configs);
    router->StartRouter();
  }

  // The Authorization header of an upload made now.
  std::string bearerOfNextUpload() {
    const std::array<std::uint8_t, 1> body{'x'};
    // Counting first makes the wait hold out for this upload: with one earlier request it waits
    // for the second, and back() is then not the old one.
    const auto before = http.Requests().size();
    EXPECT_TRUE(router->PublishToHttpEndpoint("events", body));
    EXPECT_TRUE(http.WaitForRequests(before + 1, 5s));
    return http.Requests().back().Header("authorization");
  }

  testsupport::HttpServerFixture http;
  std::shared_ptr<quop::MqttTransport> transport;
  std::shared_ptr<Configs> configs = std::make_shared<Configs>();
  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle = quop::edgeapp::NewAppLifecycle();
  // Declared last and so released first, while the transport, configs and HTTP server it works
  // with still exist.
  std::shared_ptr<FromQuopRouter> router;
};

TEST_F(HubTokenStepTest, DevTokenIsUsedWithoutAskingTheBridge) {
  testsupport::LogCapture log;
  // This bridge would answer with a different token, so a step that asked it anyway would show up
  // in the header or in the bridge's request list.
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("from-bridge"));
  configs->DevHubToken = "dev-tok";
  RunHubTokenStep(*configs, *lifecycle, *router, transport, {}, kShortWaits);

  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
  EXPECT_TRUE(log.Contains("<main> Using dev token from config file"));
  EXPECT_TRUE(log.Contains("<main> Hub token is set."));
  EXPECT_EQ(bearerOfNextUpload(), "Bearer dev-tok");
  EXPECT_TRUE(bridge.Requests().empty());
}

TEST_F(HubTokenStepTest, BridgeTokenIsHandedToTheRouter) {
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("cb-tok"));
  RunHubTokenStep(*configs, *lifecycle, *router, transport, {}, kShortWaits);

  EXPECT_EQ(lifecycle->AppState(), "RUNNING");
  EXPECT_EQ(bearerOfNextUpload(), "Bearer cb-tok");
  EXPECT_EQ(bridge.Requests().size(), 1u);
}

TEST_F(HubTokenStepTest, FailuresDisconnectAndLeaveTheAppUnconfiguredWithoutToken) {
  struct Case {
    const char* name;
    std::string devToken;
    quop::Status broker;
  };
  // The first case has a token but a failed broker status. The second has a good status but no
  // CloudBridge running, so its single try runs into the 1 s limit.
  const std::vector<Case> cases = {
      {"dev token, broker unreachable", "dev-tok", quop::Fail("connection refused")},
      {"silent cloud bridge", "", {}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    configs->DevHubToken = c.devToken;
    // Set again for each case, or the second would start with the DISCONNECTED left by the first
    // and prove nothing.
    lifecycle->SetConnectionState("CONNECTED");
    RunHubTokenStep(*configs, *lifecycle, *router, transport, c.broker, kShortWaits);

    EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED") << c.name;
    EXPECT_EQ(lifecycle->AppState(), "NOT_CONFIGURED") << c.name;
    EXPECT_FALSE(log.Contains("<main> Hub token is set.")) << c.name;
    // The scheme alone: the HTTP server drops the blank that ends the header value.
    EXPECT_EQ(bearerOfNextUpload(), "Bearer") << c.name;
  }
}

TEST_F(HubTokenStepTest, WithoutATokenAtStartTheBridgeIsAskedInTheBackgroundUntilItAnswers) {
  testsupport::LogCapture log;
  // The bridge stays silent on the first request and answers the second. The step's single try
  // therefore fails, and only the asking that goes on after the step returned can bring the token.
  testsupport::CloudBridge bridge(broker.Uri(), 2, "evt.clbridge.auth_token_report", std::string("cb-late"));
  RunHubTokenStep(*configs, *lifecycle, *router, transport, {}, kShortWaits);
  EXPECT_EQ(lifecycle->ConnectionState(), "DISCONNECTED");

  ASSERT_TRUE(testsupport::WaitUntil([&] { return lifecycle->AppState() == "RUNNING"; }, 20s));
  EXPECT_TRUE(log.Contains("<main> Hub token is set."));
  EXPECT_EQ(bearerOfNextUpload(), "Bearer cb-late");
  // One request came from the step itself and one from the background.
  EXPECT_EQ(bridge.Requests().size(), 2u);
  // The token's value must not reach the log, whichever component wrote the line.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("cb-late"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace app
