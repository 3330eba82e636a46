// The service binary under a stand-in service manager: what it sends on NOTIFY_SOCKET
// while it starts, works and stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

constexpr const char* kReport =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5,"props":{"unit":"kWh"},)"
    R"("tags":null,"uid":"r-1","ctime":"2024-05-01T10:00:00+02:00"})";

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Start();
    ASSERT_TRUE(testsupport::WriteServiceWorkDir(dir_.Path(), {.brokerUri = broker_.Uri(),
                                                                .clientIdPrefix = "vz-notify",
                                                                .dataExUrl = endpoint_.Url("/events"),
                                                                .devHubToken = "dev-token-1"}));
  }
  void TearDown() override { service_.Stop(); }

  // Starts the service as the manager would: with the notification socket and a
  // watchdog time-out for its own PID.
  void startService() {
    testsupport::ScopedEnv notify("NOTIFY_SOCKET", socket_.Path());
    testsupport::ScopedEnv watchdog("WATCHDOG_USEC", "20000000");
    service_.Start({VZ_SERVICE_BINARY, "-c", dir_.Path()}, output_);
  }
  std::string output() const { return testsupport::ReadTextFile(output_); }

  testsupport::MosquittoBroker broker_;
  testsupport::HttpServerFixture endpoint_;
  testsupport::TempDir dir_{"vz-notify-service"};
  const std::string output_ = dir_ / "output.txt";
  testsupport::NotifySocket socket_;
  testsupport::ChildProcess service_;
};

TEST_F(ServiceNotifyTest, SaysReadyThenKeepsTheStatusLineCurrent) {
  startService();

  // READY comes first, once messaging is up; the status line follows.
  EXPECT_EQ(socket_.Receive(20s), "READY=1") << output();
  std::string seen;
  const auto first = socket_.ReceiveContaining("STATUS=", 20s, &seen);
  ASSERT_TRUE(first) << seen << output();
  EXPECT_EQ(*first,
            "STATUS=readings received: 0, batches posted: 0, batches waiting: 0, last post: never, last error: none");
  // The manager asked for a watchdog: keep-alives come while the service works.
  ASSERT_TRUE(socket_.ReceiveContaining("WATCHDOG=1", 20s, &seen)) << seen;

  ASSERT_TRUE(testsupport::WaitUntil([&] { return output().find("Starting integration flow") != std::string::npos; },
                                     20s))
      << output();
  testsupport::MqttPeer peer(broker_.Uri());
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", kReport));

  // Every tick posts a batch, empty or not, so the count of posts is not known here.
  const auto posted = socket_.ReceiveContaining("readings received: 1,", 20s, &seen);
  ASSERT_TRUE(posted) << seen << output();
  EXPECT_THAT(*posted, MatchesRegex("STATUS=readings received: 1, batches posted: [1-9][0-9]*, batches waiting: [0-9]+, "
                                    "last post: 20[0-9-]+ [0-9:]+ UTC, last error: none"));
  EXPECT_EQ(seen.find("STOPPING"), std::string::npos);
}

TEST_F(ServiceNotifyTest, SaysStoppingOnSigterm) {
  startService();
  ASSERT_EQ(socket_.Receive(20s), "READY=1") << output();
  ASSERT_EQ(::kill(service_.Pid(), SIGTERM), 0);
  std::string seen;
  EXPECT_TRUE(socket_.ReceiveContaining("STOPPING=1", 20s, &seen)) << seen << output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !service_.Running(); }, 30s));
  EXPECT_TRUE(WIFEXITED(service_.WaitStatus())) << service_.WaitStatus();
  EXPECT_EQ(WEXITSTATUS(service_.WaitStatus()), 0) << output();
}

TEST_F(ServiceNotifyTest, TheStatusLineCountsASubscriptionTheBrokerRefuses) {
  constexpr const char* kMeterFilter = "pt:j1/+/rt:dev/+/+/sv:meter_elec/+";
  testsupport::ScriptedBroker refusing({.subackCode = [](const std::string& filter, int qos, int, int) {
    return static_cast<std::uint8_t>(filter == kMeterFilter ? 0x80 : qos);
  }});
  ASSERT_TRUE(testsupport::WriteServiceWorkDir(dir_.Path(), {.brokerUri = refusing.Uri(),
                                                              .clientIdPrefix = "vz-notify",
                                                              .dataExUrl = endpoint_.Url("/events"),
                                                              .devHubToken = "dev-token-1"}));
  startService();
  ASSERT_EQ(socket_.Receive(20s), "READY=1") << output();
  std::string seen;
  const auto refused = socket_.ReceiveContaining("subscriptions refused: 1,", 20s, &seen);
  ASSERT_TRUE(refused) << seen << output();
  EXPECT_THAT(*refused, ::testing::ContainsRegex("batches waiting: [0-9]+, subscriptions refused: 1, last post: "));
  EXPECT_THAT(output(), ::testing::HasSubstr(std::string("<MqttAd> The broker refused the subscription to ") +
                                             kMeterFilter + ", retrying in 1 s"));
}

}  // namespace
