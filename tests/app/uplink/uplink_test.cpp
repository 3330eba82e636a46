// The data path of the uplink, driven through the router against a real broker and a
// real HTTP endpoint: device reports to gzip batches posted with the hub token, an
// endpoint that fails, hangs or refuses the token, and the site upload that a
// configuration starts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/cloud_bridge.h"
#include "tests/support/core_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_fixture.h"

namespace app {
namespace {

using namespace routertest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- data path ----

TEST_F(RouterTest, DeviceReportsArriveAsGzipBatchesWithTheHeadersAndTheToken) {
  startRouter();
  testsupport::LogCapture logs;
  uplink->SetHubToken("hub-token-1");
  router->StartIntegrationFlow();
  ASSERT_TRUE(logs.Contains("<router> Starting integration flow"));
  // The cloud bridge's token answer comes in on the same connection: it is neither data
  // nor a command.
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1"));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1",
                            payloadOf("evt.clbridge.auth_token_report", "clbridge", "string", "\"bridge-secret\"",
                                      "tok-1", "")));

  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 1)));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0", reportOf("out_bin_switch", 2)));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:4_0", reportOf("out_lvl_switch", 3)));
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 4)));

  ASSERT_TRUE(testsupport::WaitUntil([&] { return postedValues().size() >= 4; }, 15s));
  EXPECT_EQ(postedValues(), (std::vector<double>{1, 2, 3, 4}));

  const auto messages = postedMessages();
  EXPECT_EQ(text(member(messages[0], "topic")), "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0");
  EXPECT_EQ(text(member(messages[0], "serv")), "meter_elec");
  EXPECT_EQ(text(member(messages[1], "serv")), "out_bin_switch");
  EXPECT_EQ(text(member(messages[2], "serv")), "out_lvl_switch");
  for (const auto& request : http.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("content-type"), "application/json");
    EXPECT_EQ(request.Header("content-encoding"), "gzip");
    EXPECT_EQ(request.Header("msg_type"), "events");
    EXPECT_EQ(request.Header("authorization"), "Bearer hub-token-1");
    EXPECT_THAT(request.body, Not(HasSubstr("bridge-secret")));
    EXPECT_THAT(request.body, Not(HasSubstr("clbridge")));
  }
  EXPECT_TRUE(logs.Contains("New data msg . Service = meter_elec"));
  EXPECT_FALSE(logs.Contains("Service = clbridge")) << "the token answer reached the router's queue or the stream";
  EXPECT_TRUE(logs.Contains("--enqueued--"));
  EXPECT_TRUE(logs.Contains("Sending batch . Size = "));
  EXPECT_TRUE(logs.Contains("Cloud endpoint response code = 200 OK"));
}

// Fast retries and token requests for the tests that need them.
UplinkOptions quickRetries() {
  UplinkOptions options;
  options.siteRequestTimeoutSec = 1;
  options.httpTimeout = 1s;
  options.sender = SenderOptions{20ms, 200ms, 5s, std::nullopt};
  options.tokenFirstPause = 20ms;
  options.tokenMaxPause = 200ms;
  options.tokenAnswerTimeoutSec = 1;
  return options;
}

// The uids of the posted readings, each once, in the order they first arrived.
std::vector<std::string> firstArrivals(const std::vector<JsonValue>& messages) {
  std::vector<std::string> uids;
  for (const auto& message : messages) {
    const std::string uid = text(member(message, "uid"));
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
  }
  return uids;
}

std::vector<std::string> uidsOf(int from, int to) {
  std::vector<std::string> uids;
  for (int value = from; value <= to; ++value) uids.push_back(fmt::format("r-{}", value));
  return uids;
}

TEST_F(RouterTest, AnEndpointThatFailsForAWhileGetsEveryReadingInBatchOrder) {
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  http.SetStatus(500);
  router->StartIntegrationFlow();

  for (int value = 1; value <= 9; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  ASSERT_TRUE(logs.WaitFor("HTTP publish error. Err:error response from service . code =  500", 10000));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 4; }, 10s));
  http.SetStatus(200);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 0; }, 20s));
  EXPECT_EQ(firstArrivals(postedMessages()), uidsOf(1, 8));
  EXPECT_EQ(uplink->BatchesWaiting(), 0u);
}

TEST_F(RouterTest, AHangingEndpointHoldsUpNoCommandAndGetsEverythingAfterwards) {
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  http.SetDelay(2s);  // past the 1 s time-out of these tests
  router->StartIntegrationFlow();

  // Far more batches than the stream's sink queue holds.
  for (int value = 1; value <= 60; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  // A configuration command also starts a site upload to the same endpoint.
  for (const char* type : {"cmd.config.extended_set", "cmd.app.get_state", "cmd.app.factory_reset"}) {
    SCOPED_TRACE(type);
    const auto began = std::chrono::steady_clock::now();
    const std::string uid = send(type, type == std::string("cmd.config.extended_set") ? "object" : "null",
                                 type == std::string("cmd.config.extended_set") ? R"({"meter_id":"m-9"})" : "null",
                                 kRespTo);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          for (const auto& message : peer->Messages(kRespTo)) {
            if (message.payload.find("\"corid\":\"" + uid + "\"") != std::string::npos) return true;
          }
          return false;
        },
        10s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() >= 25; }, 10s));

  http.SetDelay(0ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 0; }, 60s));
  std::vector<JsonValue> events;
  for (const auto& request : http.Requests()) {
    if (request.Header("msg_type") != "events") continue;
    const JsonValue batch = parseQuietly(request.body);
    if (const auto* items = batch.AsArray()) events.insert(events.end(), items->begin(), items->end());
  }
  // The last two readings wait in the stream for the batch that the next reading cuts.
  EXPECT_EQ(firstArrivals(events), uidsOf(1, 58));
}

TEST_F(RouterTest, ARefusedTokenIsRenewedFromTheCloudBridgeAndTheRetryCarriesIt) {
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", quop::QuopValue(std::string("renewed-1")));
  configs->BatchSize = 1;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  testsupport::LogCapture logs;
  uplink->SetHubToken("expired");
  http.QueueStatuses({401});
  router->StartIntegrationFlow();

  // The second reading cuts the batch of the first.
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 1)));
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 2)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return http.Requests().size() >= 2 && uplink->BatchesWaiting() == 0; }, 20s));
  const auto requests = http.Requests();
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer expired");
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer renewed-1");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_FALSE(bridge.Requests().empty());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return lifecycle->GetAllStates().App == "RUNNING"; }, 5s));
  EXPECT_TRUE(logs.Contains("<main> Hub token is set."));
}

TEST_F(RouterTest, AnEndpointThatNeverAnswersDoesNotStopTheSender) {
  UplinkOptions options;
  options.httpTimeout = 500ms;
  options.siteRequestTimeoutSec = 1;
  startRouter(options);
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  http.SetDelay(30s);
  router->StartIntegrationFlow();

  ASSERT_TRUE(logs.WaitFor("HTTP publish error. Err:", 10000));
  EXPECT_TRUE(logs.Contains("timed out"));
  http.SetDelay(0ms);
  EXPECT_TRUE(logs.WaitFor("Cloud endpoint response code = 200 OK", 10000));
}

TEST_F(RouterTest, ASecondFlowKeepsPostingTheWaitingBatchesInOrder) {
  // Batches of two, cut by size only; a slow endpoint lets them pile up in the queue.
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter();
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  http.SetDelay(1s);
  router->StartIntegrationFlow();

  for (int value = 1; value <= 9; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logs.Count("--enqueued--") == 9; }, 10s));
  // Four batches are out of the stream; the first may be on its way, the rest wait.
  ASSERT_LT(http.Requests().size(), 4u);

  router->StartIntegrationFlow();
  http.SetDelay(0ms);
  for (int value = 10; value <= 13; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));

  ASSERT_TRUE(http.WaitForRequests(6, 20s));
  std::vector<std::vector<double>> batches;
  for (const auto& request : http.Requests()) {
    std::vector<double> values;
    const JsonValue batch = parse(request.body);
    ASSERT_TRUE(batch.AsArray()) << request.body;
    for (const auto& message : *batch.AsArray()) values.push_back(member(message, "val").AsNumber() ? *member(message, "val").AsNumber() : -1);
    batches.push_back(values);
  }
  EXPECT_EQ(batches, (std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}));
}

TEST_F(RouterTest, ConfigurationUploadsTheSiteTaggedWithTheMeterId) {
  testsupport::CoreService core(broker.Uri());
  core.AnswerWith(R"({"thing":[{"id":1,"addr":"a","name":"hall","room":0},{"id":2,"addr":"b","name":"boiler","room":0}],)"
                  R"("device":[{"id":7,"model":"meter"}]})");
  testsupport::LogCapture log;
  startRouter();
  const std::string uid = send("cmd.config.extended_set", "object", R"({"meter_id":"M1"})", kRespTo);

  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "evt.app.config_report");
  EXPECT_EQ(got[0].corid, uid);
  // The upload waits for the first hub token.
  EXPECT_TRUE(testsupport::NothingHappensFor(1500ms, [&] { return !http.Requests().empty(); }));
  uplink->SetHubToken("hub-token-1");
  ASSERT_TRUE(http.WaitForRequests(1, 10s));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("msg_type"), "site-structure");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer hub-token-1");
  EXPECT_EQ(requests[0].Header("content-encoding"), "gzip");
  const JsonValue upload = parse(requests[0].body);
  EXPECT_EQ(text(member(member(upload, "metadata"), "meter_id")), "M1");
  const JsonValue things = member(member(upload, "structure"), "thing");
  ASSERT_TRUE(things.IsArray());
  EXPECT_EQ(things.AsArray()->size(), 2u);
  EXPECT_TRUE(log.Contains("Site info successfully loaded . Number of things = 2"));
}

TEST_F(RouterTest, SilentCoreServicePostsNothingAndTheReportIsStillSent) {
  testsupport::CoreService core(broker.Uri());  // silent
  testsupport::LogCapture log;
  startRouter();
  uplink->SetHubToken("hub-token-1");
  send("cmd.config.extended_set", "object", R"({"meter_id":"M2"})", kRespTo);

  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "evt.app.config_report");
  EXPECT_TRUE(core.WaitForRequests(1));
  EXPECT_TRUE(log.WaitFor("Failed to request site from orvello.Err:request timed out"));
  EXPECT_TRUE(log.WaitFor("Can't send site-struct update . Err:request timed out"));
  EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
}  // namespace app

