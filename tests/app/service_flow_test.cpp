// The service binary end to end: a broker, a cloud endpoint and a configuration with a
// meter id and a dev token. The app announces itself, answers commands, and the meter
// reports it receives reach the endpoint in gzip batches with the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quop/json/record.h"
#include "quop/message/message.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kReport =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":%VAL%,"props":{"unit":"kWh"},)"
    R"("tags":null,"uid":"r-%VAL%","ctime":"2024-05-01T10:00:00+02:00"})";

std::string reportOf(int value) {
  std::string text = kReport;
  for (auto at = text.find("%VAL%"); at != std::string::npos; at = text.find("%VAL%")) {
    text.replace(at, 5, std::to_string(value));
  }
  return text;
}

// Waits up to 20 s until the file holds `text`.
bool waitForText(const std::string& file, const std::string& text) {
  return testsupport::WaitUntil(
      [&] { return testsupport::ReadTextFile(file).find(text) != std::string::npos; }, 20s);
}

// A working directory whose configuration names the broker, the endpoint, a meter id
// and a dev token, with batches of two or one second.
void writeConfig(const testsupport::TempDir& dir, const std::string& brokerUri, const std::string& url) {
  ASSERT_TRUE(testsupport::WriteServiceWorkDir(dir.Path(), {.brokerUri = brokerUri,
                                                             .clientIdPrefix = "vz-flow",
                                                             .logLevel = "debug",
                                                             .dataExUrl = url,
                                                             .devHubToken = "dev-token-1",
                                                             .batchSize = 2,
                                                             .username = "vz",
                                                             .password = "broker-secret"}));
}

std::string postedBodies(const testsupport::HttpServerFixture& endpoint) {
  std::string bodies;
  for (const auto& request : endpoint.Requests()) bodies += request.body;
  return bodies;
}

TEST(ServiceFlowTest, ConfiguredServicePostsTheReportsItReceives) {
  testsupport::MosquittoBroker broker;
  broker.Start();
  testsupport::HttpServerFixture endpoint;
  testsupport::TempDir dir("vz-service-flow");
  writeConfig(dir, broker.Uri(), endpoint.Url("/events"));
  const std::string output = dir / "output.txt";
  testsupport::ChildProcess service;
  service.Start({VZ_SERVICE_BINARY, "-c", dir.Path()}, output);

  // Configured from the file: the main loop starts the flow without any command.
  ASSERT_TRUE(waitForText(output, "<router> Starting integration flow")) << testsupport::ReadTextFile(output);
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:discovery"));
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));

  for (int value = 1; value <= 3; ++value) {
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", reportOf(value)));
  }
  const auto posted = [&] { return postedBodies(endpoint); };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return posted().find("\"uid\":\"r-3\"") != std::string::npos; }, 20s))
      << testsupport::ReadTextFile(output);
  EXPECT_THAT(posted(), HasSubstr(R"("topic":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0")"));
  for (const auto& request : endpoint.Requests()) {
    EXPECT_EQ(request.path, "/events");
    EXPECT_EQ(request.Header("authorization"), "Bearer dev-token-1");
    EXPECT_EQ(request.Header("msg_type"), "events");
  }

  // Discovery and app commands answer on the same connection.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:discovery", R"({"type":"cmd.discovery.request","serv":"system"})"));
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1",
                           R"({"type":"cmd.app.get_state","serv":"veltrun-zezire","val_t":"null","val":null,)"
                           R"("uid":"q-1","resp_to":"pt:j1/mt:rsp/rt:app/rn:tester/ad:1"})"));
  const auto discovery = peer.WaitForMessages("pt:j1/mt:evt/rt:discovery", 1, 10s);
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_THAT(discovery[0].payload, HasSubstr(R"("resource_name":"veltrun-zezire","resource_type":"app")"));
  const auto state = peer.WaitForMessages("pt:j1/mt:rsp/rt:app/rn:tester/ad:1", 1, 10s);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_THAT(state[0].payload, HasSubstr(R"("connection":"CONNECTED","config":"CONFIGURED")"));
  EXPECT_THAT(state[0].payload, HasSubstr(R"("corid":"q-1")"));

  // Secrets stay out of the log, also at debug level.
  EXPECT_THAT(testsupport::ReadTextFile(output), Not(HasSubstr("dev-token-1")));
  EXPECT_THAT(testsupport::ReadTextFile(output), Not(HasSubstr("broker-secret")));
  EXPECT_TRUE(service.Running());
  service.Stop();
}

TEST(ServiceFlowTest, BrokerThatComesUpAfterTheStartIsConnectedAndTheReportsArrive) {
  testsupport::MosquittoBroker broker;
  broker.Start();
  broker.Stop();  // down at the start; the port stays reserved
  testsupport::HttpServerFixture endpoint;
  testsupport::TempDir dir("vz-service-late-broker");
  writeConfig(dir, broker.Uri(), endpoint.Url("/events"));
  const std::string output = dir / "output.txt";
  testsupport::ChildProcess service;
  service.Start({VZ_SERVICE_BINARY, "-c", dir.Path()}, output);

  ASSERT_TRUE(waitForText(output, "<MqttAd> Connection failed , retrying after 4 sec.... "))
      << testsupport::ReadTextFile(output);
  EXPECT_THAT(testsupport::ReadTextFile(output), Not(HasSubstr("Starting integration flow")));
  broker.Start();
  ASSERT_TRUE(waitForText(output, "<router> Starting integration flow")) << testsupport::ReadTextFile(output);

  // Every topic is subscribed once connected: reports reach the endpoint and the app
  // answers its commands.
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));
  // The device topics are subscribed just after the flow's log line: publish until a
  // report gets through.
  bool arrived = false;
  for (int value = 1; value <= 40 && !arrived; ++value) {
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", reportOf(value)));
    arrived = testsupport::WaitUntil(
        [&] { return postedBodies(endpoint).find("\"uid\":\"r-") != std::string::npos; }, 500ms);
  }
  ASSERT_TRUE(arrived) << testsupport::ReadTextFile(output);
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1",
                           R"({"type":"cmd.app.get_state","serv":"veltrun-zezire","val_t":"null","val":null,)"
                           R"("uid":"q-2","resp_to":"pt:j1/mt:rsp/rt:app/rn:tester/ad:1"})"));
  const auto state = peer.WaitForMessages("pt:j1/mt:rsp/rt:app/rn:tester/ad:1", 1, 10s);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_THAT(state[0].payload, HasSubstr(R"("connection":"CONNECTED")"));
  service.Stop();
}

}  // namespace
