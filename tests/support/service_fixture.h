// ServiceFixture: the service binary under test as a child process, with what it talks
// to: a private broker (running for every test), a loopback HTTP endpoint that takes its
// batches, and a work dir of its own whose data/config.json names both. The service is
// stopped at the end of each test; only its own PID is ever signalled.
//
//   class ServiceFlowTest : public testsupport::ServiceFixture {};
//   TEST_F(ServiceFlowTest, ...) {
//     Configure({.clientIdPrefix = "vz-flow", .devHubToken = "t"});
//     ASSERT_TRUE(StartServiceAndWaitForFlow()) << Log();
//     testsupport::MqttPeer peer(broker.Uri());
//     ASSERT_TRUE(peer.Publish(testsupport::kMeterTopic, testsupport::MeterReport(1)));
//     ASSERT_TRUE(testsupport::WaitUntil([&] { return Occurrences(PostedBodies(), "\"r-1\"") > 0; }, 20s));
//   }
//
// Only tests of the application may use it: it runs the binary their build makes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/hub_messages.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"
#include "tests/support/wait.h"

namespace testsupport {

// The path of the service binary that the tests of this build run.
const char* ServiceBinary();

// How often `fragment` occurs in `text`, overlaps included.
std::size_t Occurrences(const std::string& text, const std::string& fragment);

// Whether the file at `path` holds `text` now (false while it does not exist).
bool FileContains(const std::string& path, const std::string& text);

class ServiceFixture : public ::testing::Test {
 protected:
  // `dirPrefix` names the work dir (see TempDir).
  explicit ServiceFixture(const std::string& dirPrefix = "vz-service");

  void SetUp() override;     // starts the broker
  void TearDown() override;  // stops the service

  // Writes the work dir with `config`; where it names no broker or no endpoint, the
  // fixture's broker and the endpoint's /events.
  void Configure(ServiceConfig config);
  // Starts the binary on the work dir ("-c DIR"); what it writes goes to `output`. The
  // child inherits the test's environment as it is at this call.
  void StartService();
  // StartService, then waits until the output says "<router> Starting integration flow"
  // once more than it did before. Returns whether it did within `timeout`.
  [[nodiscard]] bool StartServiceAndWaitForFlow(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // What the service wrote so far.
  std::string Log() const;
  // Waits until the service's output holds `text`.
  [[nodiscard]] bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // The bodies of every request the endpoint received, one after the other.
  std::string PostedBodies() const;

  MosquittoBroker broker;
  HttpServerFixture endpoint;
  TempDir dir;
  const std::string output = dir / "output.txt";
  ChildProcess service;
};

}  // namespace testsupport
