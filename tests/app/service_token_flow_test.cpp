// The service binary with a meter id and no dev token: it asks the cloud bridge for the
// hub token at start-up, posts the reports it receives with that token, and starts the
// integration flow again after a factory reset and a new meter id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/cloud_bridge.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr const char* kAppTopic = "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1";

std::string report(const std::string& uid) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":12.5,"props":{"unit":"W"},)"
         R"("tags":null,"uid":")" + uid + R"(","ctime":"2024-05-01T10:00:00+02:00"})";
}

std::string command(const std::string& type, const std::string& valT, const std::string& val) {
  return R"({"type":")" + type + R"(","serv":"veltrun-zezire","val_t":")" + valT + R"(","val":)" + val +
         R"(,"uid":"c-)" + type + R"("})";
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(ServiceTokenFlowTest, TokenFromTheCloudBridgeAndFlowRestartedAfterReset) {
  testsupport::MosquittoBroker broker;
  broker.Start();
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("cb-token-7"));
  testsupport::HttpServerFixture endpoint;
  testsupport::TempDir dir("vz-service-token");
  ASSERT_TRUE(testsupport::WriteServiceWorkDir(dir.Path(), {.brokerUri = broker.Uri(),
                                                             .clientIdPrefix = "vz-token",
                                                             .logLevel = "debug",
                                                             .dataExUrl = endpoint.Url("/events"),
                                                             .batchSize = 100}));
  const std::string output = dir / "output.txt";
  const auto log = [&] { return testsupport::ReadTextFile(output); };
  testsupport::ChildProcess service;
  service.Start({VZ_SERVICE_BINARY, "-c", dir.Path()}, output);

  // The flow does not wait for the token; the token comes in the background.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log().find("<router> Starting integration flow") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log().find("<main> Hub token is set.") != std::string::npos; }, 90s))
      << log();
  ASSERT_EQ(bridge.Requests().size(), 1u);

  testsupport::MqttPeer peer(broker.Uri());
  const auto postedWith = [&](const std::string& uid) {
    for (const auto& request : endpoint.Requests()) {
      if (request.body.find("\"uid\":\"" + uid + "\"") != std::string::npos) return request.Header("authorization");
    }
    return std::string();
  };
  ASSERT_TRUE(peer.Publish(kMeterTopic, report("first")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !postedWith("first").empty(); }, 20s)) << log();
  EXPECT_EQ(postedWith("first"), "Bearer cb-token-7");

  // A factory reset, then a new meter id: the main loop starts the flow a second time.
  ASSERT_TRUE(peer.Publish(kAppTopic, command("cmd.app.factory_reset", "null", "null")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log().find("New CONFIG state = NOT_CONFIGURED") != std::string::npos; }, 20s));
  ASSERT_TRUE(peer.Publish(kAppTopic, command("cmd.config.extended_set", "object", R"({"meter_id":"m-2"})")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return occurrences(log(), "<router> Starting integration flow") == 2; }, 30s))
      << log();
  ASSERT_TRUE(peer.Publish(kMeterTopic, report("second")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !postedWith("second").empty(); }, 20s)) << log();
  EXPECT_EQ(postedWith("second"), "Bearer cb-token-7");
  EXPECT_THAT(testsupport::ReadTextFile(dir / "data/config.json"), HasSubstr(R"("meter_id":"m-2")"));

  EXPECT_THAT(log(), ::testing::Not(HasSubstr("cb-token-7")));
  EXPECT_TRUE(service.Running());
  service.Stop();
}

}  // namespace
