// The service binary under a stand-in service manager: what it sends on NOTIFY_SOCKET
// while it starts, works and stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/notify_socket.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

class ServiceNotifyTest : public testsupport::ServiceFixture {
 protected:
  ServiceNotifyTest() : ServiceFixture("vz-notify-service") {}
  void SetUp() override {
    ServiceFixture::SetUp();
    Configure({.clientIdPrefix = "vz-notify", .devHubToken = "dev-token-1"});
  }

  // Starts the service as the manager would: with the notification socket and a
  // watchdog time-out for its own PID.
  void startService() {
    testsupport::ScopedEnv notify("NOTIFY_SOCKET", socket_.Path());
    testsupport::ScopedEnv watchdog("WATCHDOG_USEC", "20000000");
    StartService();
  }
  std::string output() const { return Log(); }

  testsupport::NotifySocket socket_;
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

  ASSERT_TRUE(WaitForLog("Starting integration flow", 20s)) << output();
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(testsupport::kMeterTopic, testsupport::MeterReport(1.5, "r-1")));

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
  ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
  std::string seen;
  EXPECT_TRUE(socket_.ReceiveContaining("STOPPING=1", 20s, &seen)) << seen << output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !service.Running(); }, 30s));
  EXPECT_TRUE(WIFEXITED(service.WaitStatus())) << service.WaitStatus();
  EXPECT_EQ(WEXITSTATUS(service.WaitStatus()), 0) << output();
}

TEST_F(ServiceNotifyTest, TheStatusLineCountsASubscriptionTheBrokerRefuses) {
  constexpr const char* kMeterFilter = "pt:j1/+/rt:dev/+/+/sv:meter_elec/+";
  testsupport::ScriptedBroker refusing({.subackCode = [](const std::string& filter, int qos, int, int) {
    return static_cast<std::uint8_t>(filter == kMeterFilter ? 0x80 : qos);
  }});
  Configure({.brokerUri = refusing.Uri(), .clientIdPrefix = "vz-notify", .devHubToken = "dev-token-1"});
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
