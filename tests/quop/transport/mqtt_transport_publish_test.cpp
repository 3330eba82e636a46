// What the transport tells the operator about messages it cannot take or send: a message
// without a payload (a cleared retained message) is no error, replies a full outgoing
// queue refuses are warned about and counted, without a line for each of them, and a
// message to a topic that cannot be published on is refused with its code, said once and
// never sent.
#include "quop/transport/mqtt_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quop/utils/drop_count.h"
#include "tests/support/hub_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

using testsupport::kMeterTopic;
constexpr const char* kMeterPayload = R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5})";

std::size_t linesAtOrAbove(const LogCapture& log, spdlog::level::level_enum level) {
  std::size_t count = 0;
  for (const auto& line : log.Lines()) count += line.level >= level ? 1 : 0;
  return count;
}

class TransportPublishTest : public testsupport::MosquittoTest {};

TEST_F(TransportPublishTest, AnEmptyMessageIsPassedOverWithoutAnError) {
  LogCapture log;
  auto transport = testsupport::StartedTransport(broker.Uri(), "empty-message-test");
  auto ch = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("all", ch);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(kMeterTopic, ""));
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));

  const auto next = ch->receive_for(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Payload->Type, "evt.meter.report");
  EXPECT_TRUE(log.Contains(std::string("<MqttAd> Empty message on ") + kMeterTopic + " ignored"));
  EXPECT_EQ(linesAtOrAbove(log, spdlog::level::warn), 0u);
  EXPECT_EQ(ch->size(), 0u);
}

TEST_F(TransportPublishTest, ATopicThatCannotBePublishedOnIsRefusedOnceWithItsCodeAndTheConnectionStays) {
  auto transport = testsupport::StartedTransport(broker.Uri(), "invalid-topic-test");
  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("#"));
  auto reply = NewMessage("evt.app.manifest_report", "veltrun-zezire", "null", std::nullopt, std::nullopt,
                          std::nullopt, nullptr);
  struct Case {
    const char* name;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"single-level wildcard", "a/+/b"},
      {"multi-level wildcard", "wild/#"},
      {"NUL", std::string("a\0b", 3)},
      {"invalid UTF-8", "bad\xff"},
      {"overlong", std::string(70000, 't')},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const Status sent = transport->PublishToTopic(c.topic, *reply);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().Code(), ErrorCode::InvalidTopic) << c.name;
    EXPECT_EQ(log.Count("<MqttAd> Message not published: invalid publish topic"), 1u) << c.name;
  }
  {
    // An address whose topic cannot be published on fails the same way.
    LogCapture log;
    Address address;
    address.MsgType = "evt";
    address.ResourceType = "ad";
    address.ResourceName = "a+b";
    address.ResourceAddress = "1";
    const Status sent = transport->Publish(address, *reply);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Code(), ErrorCode::InvalidTopic);
    EXPECT_EQ(log.Count("<MqttAd> Message not published: invalid publish topic: contains a wildcard"), 1u);
  }

  // Nothing of the above went out, and the connection carries the next message.
  ASSERT_TRUE(transport->PublishToTopic("t/after", *reply));
  const auto got = peer.WaitForMessages("", 1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "t/after");
  EXPECT_TRUE(transport->IsConnected());
}

TEST(TransportPublishRefusalTest, RepliesAFullQueueRefusesAreWarnedOnceAndCounted) {
  // The broker takes the messages and acknowledges none: the window and the queue behind
  // it fill up.
  testsupport::ScriptedBroker broker({.acknowledgesPublishes = false});
  auto transport = testsupport::StartedTransport(broker.Uri(), "queue-full-test");
  ASSERT_TRUE(transport->IsConnected());
  auto reply = NewMessage("evt.app.manifest_report", "veltrun-zezire", "null", std::nullopt, std::nullopt,
                          std::nullopt, nullptr);
  Address address;
  address.MsgType = "evt";
  address.ResourceType = "ad";
  address.ResourceName = "veltrun-zezire";
  address.ResourceAddress = "1";

  LogCapture log;
  const auto droppedBefore = DroppedMessages();
  constexpr int kRefused = 5;
  constexpr int kTaken = 100 + 1000;  // the window on the wire and the queue behind it
  for (int i = 0; i < kTaken + kRefused; ++i) ASSERT_TRUE(transport->Publish(address, *reply));

  EXPECT_EQ(DroppedMessages() - droppedBefore, static_cast<std::uint64_t>(kRefused));
  std::size_t warnings = 0;
  for (const auto& line : log.Lines()) {
    if (line.text == "<MqttAd> Message to pt:j1/mt:evt/rt:ad/rn:veltrun-zezire/ad:1 refused: outgoing queue full") {
      EXPECT_EQ(line.level, spdlog::level::warn);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u) << "one line for a run of refusals";
  transport->Stop();
}

}  // namespace
}  // namespace quop
