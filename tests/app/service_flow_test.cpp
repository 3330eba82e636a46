// The service binary end to end: a broker, a cloud endpoint and a configuration with a
// meter id and a dev token. The app announces itself, answers commands, and the meter
// reports it receives reach the endpoint in gzip batches with the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::AppCommand;
using testsupport::MeterReport;
using testsupport::Occurrences;
using namespace std::chrono_literals;

// A configuration that names a meter id, a dev token and a broker login, with batches of
// two or one second.
class ServiceFlowTest : public testsupport::ServiceFixture {
 protected:
  ServiceFlowTest() : ServiceFixture("vz-service-flow") {}

  void configure() {
    Configure({.clientIdPrefix = "vz-flow",
               .logLevel = "debug",
               .devHubToken = "dev-token-1",
               .batchSize = 2,
               .username = "vz",
               .password = "broker-secret"});
  }
};

TEST_F(ServiceFlowTest, ConfiguredServicePostsTheReportsItReceives) {
  configure();
  // Configured from the file: the main loop starts the flow without any command.
  ASSERT_TRUE(StartServiceAndWaitForFlow(20s)) << Log();
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:discovery"));
  ASSERT_TRUE(peer.Subscribe(testsupport::kTesterReplyTopic));

  for (int value = 1; value <= 3; ++value) ASSERT_TRUE(peer.Publish(testsupport::kMeterTopic, MeterReport(value)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Occurrences(PostedBodies(), "\"uid\":\"r-3\"") > 0; }, 20s)) << Log();
  EXPECT_THAT(PostedBodies(), HasSubstr(R"("topic":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0")"));
  for (const auto& request : endpoint.Requests()) {
    EXPECT_EQ(request.path, "/events");
    EXPECT_EQ(request.Header("authorization"), "Bearer dev-token-1");
    EXPECT_EQ(request.Header("msg_type"), "events");
  }

  // Discovery and app commands answer on the same connection.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:discovery", R"({"type":"cmd.discovery.request","serv":"system"})"));
  ASSERT_TRUE(peer.Publish(testsupport::kAppCommandTopic,
                           AppCommand("cmd.app.get_state", "null", "null", "q-1", testsupport::kTesterReplyTopic)));
  const auto discovery = peer.WaitForMessages("pt:j1/mt:evt/rt:discovery", 1, 10s);
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_THAT(discovery[0].payload, HasSubstr(R"("resource_name":"veltrun-zezire","resource_type":"app")"));
  const auto state = peer.WaitForMessages(testsupport::kTesterReplyTopic, 1, 10s);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_THAT(state[0].payload, HasSubstr(R"("connection":"CONNECTED","config":"CONFIGURED")"));
  EXPECT_THAT(state[0].payload, HasSubstr(R"("corid":"q-1")"));

  // Secrets stay out of the log, also at debug level.
  EXPECT_THAT(Log(), Not(HasSubstr("dev-token-1")));
  EXPECT_THAT(Log(), Not(HasSubstr("broker-secret")));
  EXPECT_TRUE(service.Running());
  service.Stop();
}

TEST_F(ServiceFlowTest, BrokerThatComesUpAfterTheStartIsConnectedAndTheReportsArrive) {
  broker.Stop();  // down at the start; the port stays reserved
  configure();
  StartService();

  ASSERT_TRUE(WaitForLog("<MqttAd> Connection failed , retrying after 4 sec.... ", 20s)) << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("Starting integration flow")));
  broker.Start();
  ASSERT_TRUE(WaitForLog("<router> Starting integration flow", 20s)) << Log();

  // Every topic is subscribed once connected: reports reach the endpoint and the app
  // answers its commands.
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe(testsupport::kTesterReplyTopic));
  // The device topics are subscribed just after the flow's log line: publish until a
  // report gets through.
  bool arrived = false;
  for (int value = 1; value <= 40 && !arrived; ++value) {
    ASSERT_TRUE(peer.Publish(testsupport::DeviceTopic("out_bin_switch", "2_0"), MeterReport(value)));
    arrived = testsupport::WaitUntil([&] { return Occurrences(PostedBodies(), "\"uid\":\"r-") > 0; }, 500ms);
  }
  ASSERT_TRUE(arrived) << Log();
  ASSERT_TRUE(peer.Publish(testsupport::kAppCommandTopic,
                           AppCommand("cmd.app.get_state", "null", "null", "q-2", testsupport::kTesterReplyTopic)));
  const auto state = peer.WaitForMessages(testsupport::kTesterReplyTopic, 1, 10s);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_THAT(state[0].payload, HasSubstr(R"("connection":"CONNECTED")"));
  service.Stop();
}

}  // namespace
