// The service binary keeps every reading through the edges of its life: a kill -9, a
// stop and a restart while reports keep coming, a start-up before the hub token, a power
// cut in the middle of a journal write. Batches wait in data/outbox while the endpoint
// refuses them or there is no token, the open batch waits in data/buffer, the broker keeps
// the reports of the service's session while it is away, and a new process posts them.
// Batches refused for good are all kept aside across restarts, and each batch carries the
// same Idempotency-Key at every post of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quop/json/record.h"
#include "quop/batching/segment_frames.h"
#include "quop/utils/files.h"
#include "tests/support/cloud_bridge.h"
#include "tests/support/gzip.h"
#include "tests/support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kMeterTopic;
using testsupport::MeterReport;
using testsupport::Occurrences;

std::size_t batchFiles(const std::string& dir) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".batch") ++count;
  }
  return count;
}

// The uids of the readings in one batch's JSON text, in their order.
std::vector<std::string> uidsIn(const std::string& text) {
  std::vector<std::string> uids;
  quop::json::JsonValue batch;
  if (!quop::json::DecodeJson(text, batch) || !batch.AsArray()) return uids;
  for (const auto& message : *batch.AsArray()) {
    const auto* members = message.AsObject();
    if (members == nullptr || !members->contains("uid") || !members->at("uid").AsString()) continue;
    uids.push_back(*members->at("uid").AsString());
  }
  return uids;
}

// The uids of the readings the endpoint received, each once, in the order they first came.
std::vector<std::string> arrivedUids(const testsupport::HttpServerFixture& endpoint) {
  std::vector<std::string> uids;
  for (const auto& request : endpoint.Requests()) {
    for (const auto& uid : uidsIn(request.body)) {
      if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    }
  }
  return uids;
}

std::vector<std::string> uidsOf(int from, int to) {
  std::vector<std::string> uids;
  for (int value = from; value <= to; ++value) uids.push_back("r-" + std::to_string(value));
  return uids;
}

class ServiceOutboxTest : public testsupport::ServiceFixture {
 protected:
  ServiceOutboxTest() : ServiceFixture("vz-service-outbox") {}

  void configure(int batchSize, int batchInterval = 3600, const std::string& devHubToken = "dev-1") {
    Configure({.clientIdPrefix = "vz-outbox",
               .logLevel = "debug",
               .devHubToken = devHubToken,
               .batchSize = batchSize,
               .batchInterval = batchInterval});
  }

  void startService() { ASSERT_TRUE(StartServiceAndWaitForFlow(30s)) << Log(); }

  void publish(int from, int to) {
    testsupport::MqttPeer peer(broker.Uri());
    for (int value = from; value <= to; ++value) ASSERT_TRUE(peer.Publish(kMeterTopic, MeterReport(value)));
  }

  const std::string outbox = dir / "data/outbox";
  const std::string buffer = dir / "data/buffer";
};

TEST_F(ServiceOutboxTest, BatchesWaitingAtAKillArriveAfterTheRestart) {
  configure(2);
  endpoint.SetStatus(503);
  startService();
  // Three batches of two; the seventh reading, which cuts the third, stays in the journal.
  publish(1, 7);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) == 3; }, 20s)) << Log();

  ::kill(service.Pid(), SIGKILL);
  service.Stop();
  endpoint.SetStatus(200);
  startService();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 7; }, 30s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 7));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) == 0; }, 10s));
}

TEST_F(ServiceOutboxTest, AStopKeepsTheBufferedReadingsAndExitsWithZero) {
  configure(100);
  endpoint.SetStatus(503);
  startService();
  publish(1, 5);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Occurrences(Log(), "--enqueued--") == 5; }, 20s)) << Log();
  EXPECT_EQ(batchFiles(outbox), 0u);

  const auto began = std::chrono::steady_clock::now();
  service.Stop(15s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(WIFEXITED(service.WaitStatus())) << Log();
  EXPECT_EQ(WEXITSTATUS(service.WaitStatus()), 0);
  EXPECT_EQ(batchFiles(outbox), 1u);
  // The broker saw a DISCONNECT, not a connection that was dropped.
  EXPECT_THAT(broker.Log(), ::testing::HasSubstr("Client vz-outbox disconnected."));

  endpoint.SetStatus(200);
  startService();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 5; }, 30s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 5));
  service.Stop(15s);
  EXPECT_TRUE(WIFEXITED(service.WaitStatus()));
}

// The lines of the journal's segments, all of them.
std::size_t journalLines(const std::string& dir) {
  std::size_t lines = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const auto segment = quop::SequenceInFileName(it->path().filename().string(), ".jz");
    if (!segment) continue;
    const std::string text = quop::DecodeSegment(testsupport::ReadTextFile(it->path().string()), *segment).text;
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return lines;
}

TEST_F(ServiceOutboxTest, AKillLosesNoReportTheBrokerWasToldItHas) {
  configure(100);
  startService();
  publish(1, 50);
  // The broker's acknowledgements wait for the journal's file.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return journalLines(buffer) == 50; }, 20s)) << Log();
  EXPECT_EQ(batchFiles(outbox), 0u);

  ::kill(service.Pid(), SIGKILL);
  service.Stop();
  startService();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 50; }, 30s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 50));
  EXPECT_THAT(Log(), ::testing::HasSubstr("<outbox> Unfinished batch of 50 readings taken over from before the start"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return journalLines(buffer) == 0; }, 10s));
}

TEST_F(ServiceOutboxTest, ARestartWhileReportsKeepComingLosesNone) {
  configure(10, 1);
  startService();
  constexpr int kReports = 140;  // one every 50 ms for 7 s
  std::atomic<int> sent{0};
  std::jthread publisher([&] {
    testsupport::MqttPeer peer(broker.Uri());
    for (int value = 1; value <= kReports; ++value) {
      EXPECT_TRUE(peer.Publish(kMeterTopic, MeterReport(value)));
      ++sent;
      testsupport::LetTimePass(50ms);  // the pace of the readings
    }
  });
  // Stopped after about 2 s of readings, down for about 3 s more of them.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent >= 40; }, 30s));
  service.Stop(15s);
  ASSERT_TRUE(WIFEXITED(service.WaitStatus())) << Log();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent >= 100; }, 30s));
  startService();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent == kReports; }, 30s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == kReports; }, 30s)) << Log();
  auto arrived = arrivedUids(endpoint);
  std::sort(arrived.begin(), arrived.end());
  auto expected = uidsOf(1, kReports);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(arrived, expected);
}

TEST_F(ServiceOutboxTest, ReportsAreCollectedBeforeTheHubTokenAndPostedWithIt) {
  configure(5, 1, "");
  startService();
  // The cloud bridge does not answer yet: reports go on being collected, nothing is posted.
  publish(1, 20);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) >= 4; }, 20s)) << Log();
  EXPECT_TRUE(endpoint.Requests().empty());

  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", std::string("cb-late"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 20; }, 120s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 20));
  for (const auto& request : endpoint.Requests()) EXPECT_EQ(request.Header("authorization"), "Bearer cb-late");
  EXPECT_THAT(Log(), ::testing::HasSubstr("<main> Hub token is set."));
}

TEST_F(ServiceOutboxTest, ATornLastRecordIsDroppedAndTheWholeOnesBeforeItArrive) {
  configure(100);
  fs::create_directories(buffer);
  std::string segment;
  for (int value = 1; value <= 3; ++value) segment += MeterReport(value) + "\n";
  const std::string torn = MeterReport(4).substr(0, 37);
  segment += torn;
  std::ofstream(buffer + "/00000000000000000001.json", std::ios::binary) << segment;

  startService();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 3; }, 30s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 3));
  EXPECT_THAT(Log(), ::testing::HasSubstr("<journal> Dropped a torn last record of " + std::to_string(torn.size()) +
                                          " bytes from 00000000000000000001.json"));
}

TEST_F(ServiceOutboxTest, ACommandSentWhileTheServiceIsDownIsNotRunAfterItsRestart) {
  configure(1, 1);
  startService();
  // A report that comes through shows the broker holds the service's subscriptions, which
  // keep what comes while it is down.
  publish(99, 99);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 1; }, 30s)) << Log();
  service.Stop(15s);
  const std::size_t logBefore = Log().size();

  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(testsupport::kAppCommandTopic,
                           testsupport::AppCommand("cmd.app.factory_reset", "null", "null", "c-1")));
  // Reports of the same absence are kept for the service.
  ASSERT_TRUE(peer.Publish(kMeterTopic, MeterReport(1)));
  startService();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 2; }, 30s)) << Log();
  EXPECT_EQ(Log().find("New CONFIG state = NOT_CONFIGURED", logBefore), std::string::npos) << Log().substr(logBefore);
  EXPECT_THAT(testsupport::ReadTextFile(dir / "data/config.json"), ::testing::HasSubstr(R"("meter_id":"m-1")"));
}

// Batches refused for good (400) are all kept aside, also across a kill and a restart.
TEST_F(ServiceOutboxTest, EveryRefusedBatchIsKeptAsideAcrossARestart) {
  configure(3);
  endpoint.SetStatus(400);
  startService();
  // One batch of three is refused; the fourth reading waits in the journal.
  publish(1, 4);
  const std::string rejected = outbox + "/rejected";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return batchFiles(rejected) == 1; }, 20s)) << Log();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return journalLines(buffer) == 1; }, 20s)) << Log();

  ::kill(service.Pid(), SIGKILL);
  service.Stop();
  startService();

  const auto keptAside = [&] {
    std::set<std::string> uids;
    std::error_code error;
    for (fs::directory_iterator it(rejected, error), end; !error && it != end; it.increment(error)) {
      const auto text = testsupport::Gunzip(testsupport::ReadTextFile(it->path().string()));
      if (text) for (const auto& uid : uidsIn(*text)) uids.insert(uid);
    }
    return uids;
  };
  const std::set<std::string> all{"r-1", "r-2", "r-3", "r-4"};
  EXPECT_TRUE(testsupport::WaitUntil([&] { return keptAside() == all; }, 30s)) << Log();
  EXPECT_EQ(batchFiles(rejected), 2u);
}

// Each batch carries one Idempotency-Key at every post, after a 503 and after a restart;
// two batches carry two keys.
TEST_F(ServiceOutboxTest, ABatchKeepsItsIdempotencyKeyAcrossRetriesAndARestart) {
  configure(2);
  endpoint.SetStatus(503);
  startService();
  // Two batches of two; the fifth reading, which cuts the second, waits in the journal.
  publish(1, 5);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) == 2; }, 20s)) << Log();
  // The oldest is posted again after the 503.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint.Requests().size() >= 2; }, 20s)) << Log();

  ::kill(service.Pid(), SIGKILL);
  service.Stop();
  endpoint.SetStatus(200);
  startService();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 5; }, 30s)) << Log();

  std::map<std::vector<std::string>, std::set<std::string>> keysOfBatch;
  std::map<std::vector<std::string>, std::size_t> posts;
  for (const auto& request : endpoint.Requests()) {
    keysOfBatch[uidsIn(request.body)].insert(request.Header("idempotency-key"));
    ++posts[uidsIn(request.body)];
  }
  ASSERT_EQ(keysOfBatch.size(), 3u);
  EXPECT_GE((posts[{"r-1", "r-2"}]), 3u) << "two posts before the kill, one after";
  std::set<std::string> keys;
  for (const auto& [uids, keysOfOne] : keysOfBatch) {
    ASSERT_EQ(keysOfOne.size(), 1u) << uids.front();
    const std::string key = *keysOfOne.begin();
    EXPECT_TRUE(std::regex_match(key, std::regex(R"("[0-9a-f]{32}")"))) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(ServiceOutboxTest, AnEndpointAskingForNoWaitAtAllIsNotHammeredAndLosesNothing) {
  // "503, Retry-After: 0" to every post: the wait stays at least 1 s and grows with the
  // back-off, instead of falling to nothing.
  configure(5, 1);
  endpoint.SetStatus(503);
  endpoint.SetAnswerHeader("Retry-After", "0");
  startService();
  publish(1, 20);
  ASSERT_TRUE(endpoint.WaitForRequests(1, 30s)) << Log();
  EXPECT_TRUE(testsupport::NothingHappensFor(6s, [&] { return endpoint.Requests().size() > 8; }))
      << endpoint.Requests().size() << " posts in 6 s";
  const std::size_t refused = endpoint.Requests().size();

  endpoint.SetStatus(200);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 20; }, 60s)) << Log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 20));
  // One line when the outage began, one when it ended, not one a try.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Log().find("<uplink> The cloud endpoint takes batches again after ") != std::string::npos; }, 10s));
  EXPECT_THAT(Log(), ::testing::ContainsRegex("The cloud endpoint takes batches again after [0-9]+ failed tries"));
  EXPECT_GE(refused, 1u);
  std::size_t errorLines = 0;
  const std::string text = Log();
  for (std::size_t at = text.find("HTTP publish error. Err:"); at != std::string::npos;
       at = text.find("HTTP publish error. Err:", at + 1)) {
    const std::size_t lineStart = text.rfind('\n', at);
    const std::string head = text.substr(lineStart == std::string::npos ? 0 : lineStart, at - lineStart);
    if (head.find("ERROR") != std::string::npos) ++errorLines;
  }
  EXPECT_EQ(errorLines, 1u) << Log();
}

}  // namespace
