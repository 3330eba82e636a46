// The service binary with a meter id and no dev token: it asks the cloud bridge for the
// hub token at start-up, posts the reports it receives with that token, and starts the
// integration flow again after a factory reset and a new meter id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/cloud_bridge.h"
#include "tests/support/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using testsupport::kAppCommandTopic;
using testsupport::kMeterTopic;
using namespace std::chrono_literals;

std::string report(const std::string& uid) { return testsupport::MeterReport(12.5, uid, "W"); }

std::string command(const std::string& type, const std::string& valT, const std::string& val) {
  return testsupport::AppCommand(type, valT, val, "c-" + type);
}

class ServiceTokenFlowTest : public testsupport::ServiceFixture {
 protected:
  ServiceTokenFlowTest() : ServiceFixture("vz-service-token") {}
};

TEST_F(ServiceTokenFlowTest, TokenFromTheCloudBridgeAndFlowRestartedAfterReset) {
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("cb-token-7"));
  Configure({.clientIdPrefix = "vz-token", .logLevel = "debug", .batchSize = 100});

  // The flow does not wait for the token; the token comes in the background.
  ASSERT_TRUE(StartServiceAndWaitForFlow(30s)) << Log();
  ASSERT_TRUE(WaitForLog("<main> Hub token is set.", 90s)) << Log();
  ASSERT_EQ(bridge.Requests().size(), 1u);

  testsupport::MqttPeer peer(broker.Uri());
  const auto postedWith = [&](const std::string& uid) {
    for (const auto& request : endpoint.Requests()) {
      if (request.body.find("\"uid\":\"" + uid + "\"") != std::string::npos) return request.Header("authorization");
    }
    return std::string();
  };
  ASSERT_TRUE(peer.Publish(kMeterTopic, report("first")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !postedWith("first").empty(); }, 20s)) << Log();
  EXPECT_EQ(postedWith("first"), "Bearer cb-token-7");

  // A factory reset, then a new meter id: the main loop starts the flow a second time.
  ASSERT_TRUE(peer.Publish(kAppCommandTopic, command("cmd.app.factory_reset", "null", "null")));
  ASSERT_TRUE(WaitForLog("New CONFIG state = NOT_CONFIGURED", 20s));
  ASSERT_TRUE(peer.Publish(kAppCommandTopic, command("cmd.config.extended_set", "object", R"({"meter_id":"m-2"})")));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::Occurrences(Log(), "<router> Starting integration flow") == 2; }, 30s))
      << Log();
  ASSERT_TRUE(peer.Publish(kMeterTopic, report("second")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !postedWith("second").empty(); }, 20s)) << Log();
  EXPECT_EQ(postedWith("second"), "Bearer cb-token-7");
  EXPECT_THAT(testsupport::ReadTextFile(dir / "data/config.json"), HasSubstr(R"("meter_id":"m-2")"));

  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("cb-token-7")));
  EXPECT_TRUE(service.Running());
  service.Stop();
}

}  // namespace
