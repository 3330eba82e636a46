// The service binary keeps every reading through a kill -9 and through a stop: batches
// wait in data/outbox while the endpoint refuses them, and a new process posts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quop/json/record.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

std::string report(int value) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" + std::to_string(value) +
         R"(,"props":{"unit":"kWh"},"tags":null,"uid":"r-)" + std::to_string(value) +
         R"(","ctime":"2024-05-01T10:00:00+02:00"})";
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

std::size_t batchFiles(const std::string& dir) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".batch") ++count;
  }
  return count;
}

// The uids of the readings the endpoint received, each once, in the order they first came.
std::vector<std::string> arrivedUids(const testsupport::HttpServerFixture& endpoint) {
  std::vector<std::string> uids;
  for (const auto& request : endpoint.Requests()) {
    quop::json::JsonValue batch;
    if (!quop::json::DecodeJson(request.body, batch) || !batch.AsArray()) continue;
    for (const auto& message : *batch.AsArray()) {
      const auto* members = message.AsObject();
      if (members == nullptr || !members->contains("uid") || !members->at("uid").AsString()) continue;
      const std::string uid = *members->at("uid").AsString();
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

class ServiceOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.Start();
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "defaults");
  }

  void configure(int batchSize) {
    ASSERT_TRUE(testsupport::WriteServiceWorkDir(dir.Path(), {.brokerUri = broker.Uri(),
                                                               .clientIdPrefix = "vz-outbox",
                                                               .logLevel = "debug",
                                                               .dataExUrl = endpoint.Url("/events"),
                                                               .devHubToken = "dev-1",
                                                               .batchSize = batchSize,
                                                               .batchInterval = 3600}));
  }

  std::string log() const { return testsupport::ReadTextFile(output); }

  void startService() {
    const std::size_t flowsBefore = occurrences(log(), "<router> Starting integration flow");
    service.Start({VZ_SERVICE_BINARY, "-c", dir.Path()}, output);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return occurrences(log(), "<router> Starting integration flow") > flowsBefore; }, 30s))
        << log();
  }

  void publish(int from, int to) {
    testsupport::MqttPeer peer(broker.Uri());
    for (int value = from; value <= to; ++value) ASSERT_TRUE(peer.Publish(kMeterTopic, report(value)));
  }

  testsupport::MosquittoBroker broker;
  testsupport::HttpServerFixture endpoint;
  testsupport::TempDir dir{"vz-service-outbox"};
  const std::string output = dir / "output.txt";
  const std::string outbox = dir / "data/outbox";
  testsupport::ChildProcess service;
};

TEST_F(ServiceOutboxTest, BatchesWaitingAtAKillArriveAfterTheRestart) {
  configure(2);
  endpoint.SetStatus(503);
  startService();
  // Three batches of two; the seventh reading, which cuts the third, stays in the buffer.
  publish(1, 7);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) == 3; }, 20s)) << log();

  ::kill(service.Pid(), SIGKILL);
  service.Stop();
  endpoint.SetStatus(200);
  startService();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 6; }, 30s)) << log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 6));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return batchFiles(outbox) == 0; }, 10s));
}

TEST_F(ServiceOutboxTest, AStopKeepsTheBufferedReadingsAndExitsWithZero) {
  configure(100);
  endpoint.SetStatus(503);
  startService();
  publish(1, 5);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return occurrences(log(), "--enqueued--") == 5; }, 20s)) << log();
  EXPECT_EQ(batchFiles(outbox), 0u);

  const auto began = std::chrono::steady_clock::now();
  service.Stop(15s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(WIFEXITED(service.WaitStatus())) << log();
  EXPECT_EQ(WEXITSTATUS(service.WaitStatus()), 0);
  EXPECT_EQ(batchFiles(outbox), 1u);

  endpoint.SetStatus(200);
  startService();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return arrivedUids(endpoint).size() == 5; }, 30s)) << log();
  EXPECT_EQ(arrivedUids(endpoint), uidsOf(1, 5));
  service.Stop(15s);
  EXPECT_TRUE(WIFEXITED(service.WaitStatus()));
}

}  // namespace
