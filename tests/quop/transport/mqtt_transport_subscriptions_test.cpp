// The transport's subscriptions against brokers that grant only some of them: a filter refused
// at the first subscription or at a re-subscription, QoS granted below the one asked, and
// reconnections with and without the broker's session (scripted broker), and retained
// reports not sent again after a reconnection to a broker that kept the session (mosquitto).
#include "quop/transport/mqtt_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/hub_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::MqttPublishPacket;
using testsupport::ScriptedBroker;
using testsupport::StartedTransport;
using testsupport::WaitUntil;

constexpr const char* kAppFilter = "pt:j1/+/rt:app/rn:veltrun-zezire/ad:1";
constexpr const char* kMeterFilter = "pt:j1/+/rt:dev/+/+/sv:meter_elec/+";
constexpr const char* kSwitchFilter = "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+";
constexpr const char* kLevelFilter = "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+";
using testsupport::kMeterTopic;
constexpr const char* kSwitchTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0";
constexpr std::uint8_t kRefused = 0x80;

std::string report(const std::string& serv) {
  return R"({"type":"evt.x.report","serv":")" + serv + R"(","val_t":"null"})";
}

// A retained report the scripted broker sends after each SUBACK that grants its filter.
std::vector<std::string> retainedReport(const char* topic, const std::string& serv) {
  return {MqttPublishPacket(topic, report(serv), 1, 40, false, /*retain=*/true)};
}

using Filters = std::vector<std::pair<std::string, int>>;

// The SUBSCRIBE requests of one connection.
std::vector<Filters> sentOn(const ScriptedBroker& broker, int connection) {
  std::vector<Filters> sent;
  for (const auto& subscription : broker.Subscribes()) {
    if (subscription.connection == connection) sent.push_back(subscription.filters);
  }
  return sent;
}

std::size_t timesSent(const ScriptedBroker& broker, const std::string& filter) {
  std::size_t times = 0;
  for (const auto& subscription : broker.Subscribes()) {
    for (const auto& [asked, qos] : subscription.filters) times += asked == filter ? 1 : 0;
  }
  return times;
}

std::size_t countTopic(MessageCh& ch, const std::string& topic, std::chrono::milliseconds wait) {
  std::size_t count = 0;
  while (auto msg = ch.receive_for(wait)) count += msg->Topic == topic ? 1 : 0;
  return count;
}

// The connected transport of a test with a queue "all" for every message.
struct Subscriber {
  std::shared_ptr<MqttTransport> transport;
  std::shared_ptr<MessageCh> ch = std::make_shared<MessageCh>(20);
};

Subscriber subscriber(const ScriptedBroker& broker) {
  Subscriber s{StartedTransport(broker.Uri(), "subscriptions-test")};
  s.transport->RegisterChannel("all", s.ch);
  return s;
}

TEST(TransportSubscriptions, AFilterRefusedAtTheFirstSubscribeIsRetriedAloneUntilGranted) {
  ScriptedBroker broker({.subackCode = [](const std::string& filter, int qos, int, int nth) -> std::uint8_t {
                           return filter == kMeterFilter && nth <= 2 ? kRefused : static_cast<std::uint8_t>(qos);
                         },
                         .retainedOnGrant = {{kMeterFilter, retainedReport(kMeterTopic, "meter_elec")}}});
  LogCapture log;
  auto [transport, ch] = subscriber(broker);
  ASSERT_TRUE(transport->Subscribe(kAppFilter, 0));
  const auto refused = transport->Subscribe(kMeterFilter, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "subscription refused by the broker (code 128)");
  // Recorded, counted and named.
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, std::uint8_t>{{kAppFilter, 0}, {kMeterFilter, 1}}));
  EXPECT_EQ(transport->RefusedSubscriptions(), 1u);
  EXPECT_TRUE(log.Contains(std::string("<MqttAd> The broker refused the subscription to ") + kMeterFilter +
                           ", retrying in 1 s"));

  // Refused again after 1 s, granted after 2 s more; each time alone.
  ASSERT_TRUE(log.WaitFor(std::string("<MqttAd> The broker granted the subscription to ") + kMeterFilter + " (QoS 1)",
                          10000));
  EXPECT_TRUE(log.Contains(std::string("<MqttAd> The broker refused the subscription to ") + kMeterFilter +
                           ", retrying in 2 s"));
  // The count follows the answer's log line.
  EXPECT_TRUE(WaitUntil([&] { return transport->RefusedSubscriptions() == 0; }, 1s));
  EXPECT_EQ(sentOn(broker, 1), (std::vector<Filters>{{{kAppFilter, 0}}, {{kMeterFilter, 1}}, {{kMeterFilter, 1}},
                                                     {{kMeterFilter, 1}}}));
  // Its reports arrive once it is granted.
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, kMeterTopic);
  // Granted: never sent again on this connection.
  EXPECT_TRUE(testsupport::NothingHappensFor(1500ms, [&] { return broker.Subscribes().size() > 4u; }));
  EXPECT_EQ(broker.Subscribes().size(), 4u);
  EXPECT_EQ(broker.Connections(), 1);
}

TEST(TransportSubscriptions, AFilterRefusedAtAReSubscriptionIsRetriedAloneAndTheOthersAreNotSentAgain) {
  // The switch filter is refused once, on the second connection.
  ScriptedBroker broker({.subackCode = [](const std::string& filter, int qos, int connection, int nth) -> std::uint8_t {
                           return filter == kSwitchFilter && connection == 2 && nth == 2 ? kRefused
                                                                                         : static_cast<std::uint8_t>(qos);
                         },
                         .retainedOnGrant = {{kMeterFilter, retainedReport(kMeterTopic, "meter_elec")}}});
  LogCapture log;
  auto [transport, ch] = subscriber(broker);
  for (const char* filter : {kMeterFilter, kSwitchFilter}) ASSERT_TRUE(transport->Subscribe(filter, 1));
  ASSERT_TRUE(transport->Subscribe(kAppFilter, 0));
  ASSERT_EQ(countTopic(*ch, kMeterTopic, 500ms), 1u);

  broker.DropConnection();
  ASSERT_TRUE(log.WaitFor(std::string("<MqttAd> The broker granted the subscription to ") + kSwitchFilter, 15000));
  EXPECT_TRUE(log.Contains(std::string("<MqttAd> The broker refused the subscription to ") + kSwitchFilter +
                           ", retrying in 1 s"));
  // No session at the broker: everything once, one request per QoS; then the refused one alone.
  EXPECT_EQ(sentOn(broker, 2), (std::vector<Filters>{{{kAppFilter, 0}},
                                                     {{kMeterFilter, 1}, {kSwitchFilter, 1}},
                                                     {{kSwitchFilter, 1}}}));
  // The meter filter's retained report came once for that re-subscription, not once a round.
  EXPECT_EQ(countTopic(*ch, kMeterTopic, 1500ms), 1u);
  EXPECT_EQ(broker.Subscribes().size(), 6u);
  EXPECT_EQ(transport->RefusedSubscriptions(), 0u);
}

struct SessionCase {
  std::string name;
  int sessionPresentFrom;             // of the scripted broker: 0 never
  bool grantedFilterSentAgain;        // after the reconnection
  std::size_t retainedReportsInAll;   // of the granted filter
};

class TransportSessionTest : public ::testing::TestWithParam<SessionCase> {};

// Before the reconnection: the meter filter granted, the switch filter refused (always
// on the first connection), and the level filter recorded while disconnected.
TEST_P(TransportSessionTest, AfterAReconnectionOnlyWhatTheBrokerDoesNotHoldIsSent) {
  const SessionCase& c = GetParam();
  ScriptedBroker broker({.sessionPresentFrom = c.sessionPresentFrom,
                         .subackCode = [](const std::string& filter, int qos, int connection, int) -> std::uint8_t {
                           return filter == kSwitchFilter && connection == 1 ? kRefused
                                                                             : static_cast<std::uint8_t>(qos);
                         },
                         .retainedOnGrant = {{kMeterFilter, retainedReport(kMeterTopic, "meter_elec")}}});
  LogCapture log;
  auto [transport, ch] = subscriber(broker);
  ASSERT_TRUE(transport->Subscribe(kMeterFilter, 1));
  ASSERT_FALSE(transport->Subscribe(kSwitchFilter, 1));

  broker.DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return !transport->IsConnected(); }, 5s));
  // Recorded while disconnected (or, should the connection be back already, sent at once).
  (void)transport->Subscribe(kLevelFilter, 1);
  ASSERT_TRUE(log.WaitFor(std::string("<MqttAd> The broker granted the subscription to ") + kSwitchFilter, 15000));
  ASSERT_TRUE(WaitUntil([&] { return timesSent(broker, kLevelFilter) >= 1; }, 5s));
  // Nothing else may follow.
  const std::size_t subscribes = broker.Subscribes().size();
  EXPECT_TRUE(testsupport::NothingHappensFor(500ms, [&] { return broker.Subscribes().size() != subscribes; }));

  std::vector<std::string> sent;
  for (const auto& request : sentOn(broker, 2)) {
    for (const auto& [filter, qos] : request) sent.push_back(filter);
  }
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> expected{kLevelFilter, kSwitchFilter};
  if (c.grantedFilterSentAgain) expected.push_back(kMeterFilter);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(countTopic(*ch, kMeterTopic, 300ms), c.retainedReportsInAll);
  EXPECT_EQ(transport->RefusedSubscriptions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reconnection, TransportSessionTest,
                         ::testing::Values(SessionCase{"SessionPresent", 2, false, 1},
                                           SessionCase{"NoSession", 0, true, 2}),
                         testsupport::ByName());

struct DowngradeCase {
  std::string name;
  int asked;
  std::uint8_t granted;
  std::string warning;  // empty: none
};

class TransportDowngradeTest : public ::testing::TestWithParam<DowngradeCase> {};

TEST_P(TransportDowngradeTest, AQosBelowTheOneAskedIsWarnedAtEachGrantNamingTheFilter) {
  const DowngradeCase& c = GetParam();
  ScriptedBroker broker({.subackCode = [granted = c.granted](const std::string&, int, int, int) { return granted; }});
  LogCapture log;
  auto [transport, ch] = subscriber(broker);
  ASSERT_TRUE(transport->Subscribe(kMeterFilter, static_cast<std::uint8_t>(c.asked)));
  EXPECT_EQ(transport->RefusedSubscriptions(), 0u);
  broker.DropConnection();  // no session: granted once more
  ASSERT_TRUE(broker.WaitForSubscribes(2, 10s));

  const auto warnings = [&] {
    std::size_t count = 0;
    for (const auto& line : log.Lines()) {
      if (line.level == spdlog::level::warn && line.text.find("<MqttAd> The broker granted only") != std::string::npos) {
        EXPECT_NE(line.text.find(c.warning), std::string::npos) << line.text;
        ++count;
      }
    }
    return count;
  };
  if (c.warning.empty()) {
    EXPECT_TRUE(testsupport::NothingHappensFor(200ms, [&] { return warnings() != 0u; }));
    EXPECT_EQ(warnings(), 0u);
  } else {
    EXPECT_TRUE(WaitUntil([&] { return warnings() == 2; }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grants, TransportDowngradeTest,
    ::testing::Values(
        DowngradeCase{"QoS0ForQoS1", 1, 0,
                      std::string("QoS 0 for the subscription to ") + kMeterFilter +
                          " (asked 1): it keeps nothing on it for this client while the client is away"},
        DowngradeCase{"QoS1ForQoS2", 2, 1,
                      std::string("QoS 1 for the subscription to ") + kMeterFilter +
                          " (asked 2): a message on it may come twice"},
        DowngradeCase{"AsAsked", 1, 1, ""}),
    testsupport::ByName());

// A broker that kept the session holds the subscriptions: nothing is subscribed again, so
// it sends no retained report again, and new reports still arrive.
TEST(TransportPersistentSession, RetainedReportsAreNotSentAgainAfterAReconnectionWithTheSession) {
  testsupport::MosquittoBroker broker;
  broker.Start();
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(kMeterTopic, report("meter_elec"), 1, /*retain=*/true));
  LogCapture log;
  MqttConnectionConfigs configs = testsupport::TestConfigs(broker.Uri(), "persistent-subscriber");
  configs.CleanSession = false;
  auto transport = NewMqttTransportFromConfigs(configs);
  auto ch = std::make_shared<MessageCh>(20);
  transport->RegisterChannel("all", ch);
  ASSERT_TRUE(transport->Start());
  ASSERT_TRUE(transport->Subscribe(kMeterFilter, 1));
  ASSERT_TRUE(transport->Subscribe(kSwitchFilter, 1));
  EXPECT_EQ(countTopic(*ch, kMeterTopic, 500ms), 1u);

  // Another client under the same identifier takes the session over and leaves it.
  {
    auto taker = NewMqttTransportFromConfigs(configs);
    ASSERT_TRUE(taker->Start());
    taker->Stop();
  }
  ASSERT_TRUE(WaitUntil([&] { return log.Count("<MqttAd> Connection established with MQTT broker .") >= 3; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return transport->IsConnected(); }, 10s));
  ASSERT_TRUE(peer.Publish(kSwitchTopic, report("out_bin_switch")));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, kSwitchTopic);
  EXPECT_EQ(countTopic(*ch, kMeterTopic, 500ms), 0u);
}

}  // namespace
}  // namespace quop
