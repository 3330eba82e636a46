// The transport against a real broker: subscriptions and their renewal, delivery to
// filtered and unfiltered queues, publishing, connection retries and TLS.
#include "quop/transport/mqtt_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>

#include "quop/transport/sync_client.h"
#include "quop/utils/drop_count.h"
#include "tests/support/hub_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/tls_fixture.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::MosquittoBroker;
using testsupport::MqttPeer;
using testsupport::StartedTransport;
using testsupport::TestConfigs;
using testsupport::WaitUntil;

using testsupport::kMeterTopic;
// The value 1.5 has an exact binary form, so a test can compare the decoded double with EXPECT_EQ
// and needs no tolerance.
constexpr const char* kMeterPayload = R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5})";

// Joins the two arguments into the JSON text without escaping, so neither may contain a quote or a
// backslash. The val_t "null" makes a message that needs no "val" field.
std::string payload(const std::string& type, const std::string& serv) {
  return R"({"type":")" + type + R"(","serv":")" + serv + R"(","val_t":"null"})";
}

// Fields not passed in keep the defaults of Address. Two arguments are enough for a short topic:
// ("cmd", "discovery") comes out as pt:j1/mt:cmd/rt:discovery.
Address address(const std::string& msgType, const std::string& resourceType, const std::string& name = "",
                const std::string& resourceAddress = "") {
  Address addr;
  addr.MsgType = msgType;
  addr.ResourceType = resourceType;
  addr.ResourceName = name;
  addr.ResourceAddress = resourceAddress;
  return addr;
}

// The transport drops a message for a full queue instead of waiting, so the capacity must cover
// whatever a test leaves unread at one time.
std::shared_ptr<MessageCh> queue(std::size_t capacity = 20) { return std::make_shared<MessageCh>(capacity); }

// Takes what is queued at this moment and stops at the first empty read. It does not wait for
// messages still under way, so a caller must first know that delivery has happened, for instance
// by a sentinel.
std::vector<std::string> drainTopics(MessageCh& ch) {
  std::vector<std::string> topics;
  while (auto msg = ch.receive_for(0ms)) topics.push_back(msg->Topic);
  return topics;
}

// Connects its transports to the broker inherited from MosquittoTest. The helpers set up the usual
// starting points, and tests that need other settings build their own transport from the same
// broker's URI.
class TransportTest : public testsupport::MosquittoTest {
 protected:
  // The client identifier is fixed. An MQTT broker disconnects the older of two clients with the
  // same identifier, so a test should hold one of these connections at a time.
  std::shared_ptr<MqttTransport> Connected() { return StartedTransport(broker.Uri(), "transport-under-test"); }

  // A connected transport whose queue "all" gets every message of `topic`.
  struct Listening {
    // Tests unpack this struct with structured bindings as [transport, ch], so the order of the
    // two members matters.
    std::shared_ptr<MqttTransport> transport;
    std::shared_ptr<MessageCh> ch;
  };
  Listening ConnectedAndListening(const std::string& topic, std::size_t capacity = 20) {
    Listening listening{Connected(), queue(capacity)};
    // The queue is registered before the subscription, so a message that the broker sends right
    // after granting it already finds a receiver.
    listening.transport->RegisterChannel("all", listening.ch);
    // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(listening.transport->Subscribe(topic));
    return listening;
  }

  // Publishes from a peer until `ch` receives something, at most `timeout`: used where the
  // broker applies a subscription asynchronously (renewal after a reconnection).
  std::optional<Message> PublishUntilReceived(MqttPeer& peer, const std::string& topic, MessageCh& ch,
                                              std::chrono::milliseconds timeout) {
    // One deadline covers all rounds. It can be overrun by about one receive wait: a round begun
    // at 9.9 s of 10 s still waits its 200 ms and ends near 10.1 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Published again in each round, because a message that reaches the broker before the
      // subscription is in force is not kept for the transport. The result is ignored: a failed
      // publication is made up for by the next round.
      peer.Publish(topic, kMeterPayload);
      // Copies of earlier rounds may still come; only this topic counts.
      for (auto msg = ch.receive_for(200ms); msg; msg = ch.receive_for(200ms)) {
        if (msg->Topic == topic) return msg;
        // Without this check a steady flow of other topics would keep the inner loop running past
        // the deadline, as it otherwise ends only on a matching topic or 200 ms of silence.
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
    }
    return std::nullopt;
  }
};

TEST_F(TransportTest, SubscribesReceivesAndPublishesThroughTheBroker) {
  // The subscription names no QoS, and the map expected below shows that it is then recorded with
  // QoS 1.
  auto [transport, ch] = ConnectedAndListening("pt:j1/+/rt:dev/+/+/sv:meter_elec/+");
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, std::uint8_t>{{"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", 1}}));

  MqttPeer peer(broker.Uri());
  // The peer subscribes before the transport publishes anything, so the three publications further
  // down can't be missed. It also sees the meter report that it sends itself, which is harmless
  // because the later waits are by topic.
  ASSERT_TRUE(peer.Subscribe("pt:j1/#"));
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, kMeterTopic);
  EXPECT_EQ(got->Addr.ServiceName, "meter_elec");
  // The payload holds no service address, so this value can only have been parsed from the topic.
  EXPECT_EQ(got->Addr.ServiceAddress, "2_0");
  ASSERT_TRUE(got->Payload);
  EXPECT_EQ(got->Payload->Type, "evt.meter.report");
  // std::get throws if the variant holds another type, so this line checks that "float" was
  // decoded as a double as well as the value itself.
  EXPECT_EQ(std::get<double>(got->Payload->Value), 1.5);

  // Publishing: to an address, to a topic, and as the response to a request.
  auto msg = NewMessage("cmd.app.get_state", "veltrun-zezire", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(transport->Publish(address("cmd", "app", "x", "1"), *msg));
  ASSERT_TRUE(transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", *msg));
  QuopMessage request;
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  ASSERT_TRUE(transport->RespondToRequest(request, *msg));

  // The same message goes out by three routes, and each received payload must equal this text byte
  // for byte. The topic is thus the one thing in which the routes may differ.
  const auto expected = *msg->SerializeToJson();
  for (const char* topic : {"pt:j1/mt:cmd/rt:app/rn:x/ad:1", "pt:j1/mt:evt/rt:app/rn:x/ad:1", "pt:j1/mt:rsp/rt:app/rn:x/ad:1"}) {
    const auto received = peer.WaitForMessages(topic, 1, 5s);
    ASSERT_EQ(received.size(), 1u) << topic;
    EXPECT_EQ(received[0].payload, expected) << topic;
  }
}

TEST_F(TransportTest, PublishErrorsAndNoOps) {
  auto transport = Connected();
  MqttPeer peer(broker.Uri());
  // Subscribed to everything, so that a message sent by mistake would be seen on whatever topic it
  // went out. The total count further down relies on this.
  ASSERT_TRUE(peer.Subscribe("#"));

  QuopMessage request;  // no resp_to
  auto response = NewMessage("evt.x.y", "s", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  auto answer = transport->RespondToRequest(request, *response);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "empty response topic");

  // JSON has no notation for infinity, so this message can't be serialised. Both ways of
  // publishing must report that instead of sending something.
  auto notFinite = NewMessage("evt.x.y", "s", "float", std::numeric_limits<double>::infinity(), std::nullopt,
                              std::nullopt, nullptr);
  EXPECT_FALSE(transport->Publish(address("evt", "discovery"), *notFinite));
  EXPECT_FALSE(transport->PublishToTopic("pt:j1/mt:evt/rt:discovery", *notFinite));

  // A sentinel published afterwards proves that nothing went out before it.
  ASSERT_TRUE(transport->PublishToTopic("sentinel", *response));
  const auto received = peer.WaitForMessages("sentinel", 1, 5s);
  ASSERT_EQ(received.size(), 1u);
  // Counts the messages on all topics, not just the sentinel's: one in total means that the three
  // failed calls above sent nothing.
  EXPECT_EQ(peer.Messages().size(), 1u);

  // Unconnected: publishing to an address is fire-and-forget, to a topic it reports.
  auto offline = NewMqttTransport(broker.Uri(), "offline", "", "", true, 1, 1);
  // This transport was not started. The same message to the same destination gives success here
  // and NotConnected below, so a caller that must know whether a message left has to publish to a
  // topic.
  EXPECT_TRUE(offline->Publish(address("evt", "discovery"), *response));
  const auto unsent = offline->PublishToTopic("pt:j1/mt:evt/rt:discovery", *response);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().Code(), ErrorCode::NotConnected);
  EXPECT_EQ(unsent.error().Text(), "not connected");
  // Errors that callers do not tell apart carry no code of their own.
  EXPECT_EQ(answer.error().Code(), ErrorCode::Other);
}

// A Start right after one that gave up must start a new network thread, not wait on the
// one that is ending.
TEST_F(TransportTest, StartsRightAfterAFailedStartAlsoEnd) {
  broker.Stop();
  auto transport = NewMqttTransportFromConfigs(testsupport::TestConfigs(broker.Uri(), "restart-test"));
  // Runs in its own thread because a Start that waits on the wrong network thread would not
  // return, and the test must still be able to report that. The 200 rounds give the narrow overlap
  // between an ending thread and a new Start many chances to occur.
  auto starts = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      if (transport->Start()) return false;
    }
    return true;
  });
  const bool ended = starts.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Needed before the assertion below: leaving the test destroys the future, and the destructor of
  // a future from std::async waits for its task. A hanging Start would then hang the whole test
  // run instead of failing one test.
  if (!ended) transport->Stop();  // frees the waiting Start
  ASSERT_TRUE(ended);
  EXPECT_TRUE(starts.get());
}

TEST_F(TransportTest, BlankAndFailedSubscriptionsAreNotRecorded) {
  LogCapture log;
  auto transport = Connected();
  // A blank filter counts as success although nothing is subscribed, so the return value alone
  // does not tell a caller that a subscription exists.
  EXPECT_TRUE(transport->Subscribe("   "));
  EXPECT_TRUE(transport->Subscriptions().empty());

  // A filter with "#" before its end is refused and not recorded.
  auto refused = transport->Subscribe("bad/#/filter");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().empty());
  EXPECT_TRUE(log.Contains("<MqttAd> Can't subscribe. Error :"));
  EXPECT_TRUE(transport->Subscriptions().empty());

  // A valid filter after the refused one, with the connection checked last, shows that the refusal
  // cost neither the connection nor later subscriptions.
  EXPECT_TRUE(transport->Subscribe("good/topic"));
  EXPECT_EQ(transport->Subscriptions().size(), 1u);
  EXPECT_TRUE(transport->IsConnected());
}

TEST_F(TransportTest, ReconnectsAfterBrokerRestartAndRenewsEverySubscription) {
  // Created before the transport connects, so that the first "Connection established" line is
  // captured too. The wait for a count of 2 below depends on it.
  LogCapture log;
  auto [transport, ch] = ConnectedAndListening("pt:j1/mt:evt/rt:dev/#");
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1"));

  broker.Stop();
  // The loss must be noticed before the broker returns. Only then does the second "established"
  // line belong to a real reconnection.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : ", 10000));
  broker.Restart();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("<MqttAd> Connection established with MQTT broker .") >= 2; }, 20s));

  MqttPeer peer(broker.Uri());
  // One topic for each of the two subscriptions, so that renewing just one of them fails the test.
  // The log line can come before the broker has applied the renewals, hence the repeated
  // publishing.
  for (const char* topic : {kMeterTopic, "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1"}) {
    auto got = PublishUntilReceived(peer, topic, *ch, 10s);
    ASSERT_TRUE(got) << topic;
    EXPECT_EQ(got->Topic, topic);
  }
  EXPECT_EQ(transport->Subscriptions().size(), 2u);
  EXPECT_FALSE(log.Contains("Can't subscribe"));
}

struct FilterCase {
  std::string topic;
  std::string type;
  std::string serv;
  std::set<std::string> receivers;  // besides "unfiltered", which gets everything
};

TEST_F(TransportTest, DeliversToEveryInterestedQueueOnly) {
  auto transport = Connected();
  std::map<std::string, std::shared_ptr<MessageCh>> queues;
  for (const char* name : {"discovery", "empty-serv", "keeps-filter", "meter", "report-type", "unfiltered"}) {
    queues[name] = queue();
  }
  // The filter's parts are topic, service and type in that order, while FilterCase and payload()
  // put the type before the service. Take care when adding a case.
  transport->RegisterChannelWithFilter("discovery", queues["discovery"], {"pt:j1/mt:cmd/rt:discovery", "*", "*"});
  // The final "+" needs exactly one more level. This filter has seven levels, so the last case's
  // topic, which ends at sv:meter_elec with six, does not match it even though the service does.
  transport->RegisterChannelWithFilter("meter", queues["meter"], {"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "meter_elec", "*"});
  transport->RegisterChannelWithFilter("report-type", queues["report-type"], {"#", "*", "evt.meter.report"});
  transport->RegisterChannelWithFilter("empty-serv", queues["empty-serv"], {"#", "", "*"});
  // A plain registration under a name that had a filter keeps that filter.
  transport->RegisterChannelWithFilter("keeps-filter", queue(), {"nothing/matches", "*", "*"});
  // Replaces the queue but not the filter. If the filter were lost, this queue would get each
  // case's message and "keeps-filter" would turn up in the receivers of all of them.
  transport->RegisterChannel("keeps-filter", queues["keeps-filter"]);
  transport->RegisterChannel("unfiltered", queues["unfiltered"]);
  ASSERT_TRUE(transport->Subscribe("#"));

  const std::vector<FilterCase> cases = {
      {"pt:j1/mt:cmd/rt:discovery", "cmd.discovery.request", "any", {"discovery"}},
      {"pt:j1/mt:cmd/rt:discovery", "", "", {"discovery", "empty-serv"}},
      {kMeterTopic, "evt.meter.report", "meter_elec", {"meter", "report-type"}},
      {kMeterTopic, "evt.other", "meter_elec", {"meter"}},
      {kMeterTopic, "evt.meter.report", "other", {"report-type"}},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", "evt.meter.report", "meter_elec", {"report-type"}},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec", "evt.x", "meter_elec", {}},
  };
  // Delivery is sequential: once the sentinel, published after a case, reaches the
  // unfiltered queue, the case's message has been offered to every queue.
  const std::string sentinel = "pt:j1/mt:evt/rt:app/rn:sentinel/ad:1";
  MqttPeer peer(broker.Uri());
  for (const auto& c : cases) {
    ASSERT_TRUE(peer.Publish(c.topic, payload(c.type, c.serv)));
    ASSERT_TRUE(peer.Publish(sentinel, payload("sentinel", "sentinel")));
    // Declared outside the lambda because each poll empties the queue: the case's message and the
    // sentinel may be picked up in different polls and must add up.
    std::vector<std::string> unfiltered;
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& t : drainTopics(*queues["unfiltered"])) unfiltered.push_back(t);
      return !unfiltered.empty() && unfiltered.back() == sentinel;
    }, 5s)) << c.topic;
    EXPECT_EQ(unfiltered, (std::vector<std::string>{c.topic, sentinel}));
    std::set<std::string> receivers;
    for (auto& [name, ch] : queues) {
      // Already emptied by the wait above, and it is not listed in the expected receivers.
      if (name == "unfiltered") continue;
      const auto topics = drainTopics(*ch);
      if (!topics.empty()) receivers.insert(name);
      // Catches a sentinel that passed some filter. Draining the queues here also leaves them
      // empty for the next case.
      for (const auto& t : topics) EXPECT_EQ(t, c.topic) << name;
    }
    EXPECT_EQ(receivers, c.receivers) << c.topic << " " << c.type << " " << c.serv;
  }
}

TEST_F(TransportTest, FailingFilterFunctionOnlyCostsItsOwnQueue) {
  LogCapture log;
  auto transport = Connected();
  auto failing = queue();
  auto healthy = queue();
  // Queues are offered a message in the order of their names, so "a-failing" throws before
  // "b-healthy" has its turn. With the names the other way round the test would not show that
  // delivery goes on after the exception.
  transport->RegisterChannelWithFilterFunc("a-failing", failing, [](const std::string&, const Address&, const QuopMessage&) -> bool {
    throw std::runtime_error("filter exploded");
  });
  transport->RegisterChannelWithFilterFunc("b-healthy", healthy, [](const std::string& topic, const Address&, const QuopMessage&) {
    return topic == kMeterTopic;
  });
  ASSERT_TRUE(transport->Subscribe("#"));
  MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  // Besides proving delivery, this is the synchronisation for the two checks below: once the
  // second queue has the message, the first one's filter has already run.
  ASSERT_TRUE(healthy->receive_for(5s));
  EXPECT_EQ(failing->size(), 0u);
  EXPECT_TRUE(log.Contains("<MqttAd> Filter CRASHED with error :filter exploded"));
}

TEST_F(TransportTest, FullQueueMissesTheMessageWithoutDelayingOthers) {
  LogCapture log;
  auto transport = Connected();
  auto neverRead = std::make_shared<MessageCh>(0);  // hand-off, no reader: always full
  auto reader = queue();
  transport->RegisterChannel("a-never-read", neverRead);  // offered first (names in order)
  transport->RegisterChannel("b-reader", reader);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));

  // The counter may already hold drops from earlier tests in the process, so the test compares its
  // rise and not its value.
  const std::uint64_t droppedBefore = DroppedMessages();
  MqttPeer peer(broker.Uri());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload, 0));
  // The reader comes second in the order, so when it holds the third message the full queue has
  // already missed all three. The log and the counter can then be read without further waiting.
  for (int i = 0; i < 3; ++i) {
    auto got = reader->receive_for(10s);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Topic, kMeterTopic);
  }
  EXPECT_EQ(log.Count("<MqttAd> Channel is full, message dropped :a-never-read"), 3u);
  EXPECT_EQ(DroppedMessages() - droppedBefore, 3u);
  // The full queue can still be unregistered at once.
  transport->UnregisterChannel("a-never-read");
  EXPECT_EQ(transport->RegisteredChannels(), std::vector<std::string>{"b-reader"});
}

TEST_F(TransportTest, RequestIsAnsweredWhileAnotherQueueIsFull) {
  auto transport = Connected();
  // With room for one message and no reader, this queue is full after the first and stays so to
  // the end of the test.
  auto full = std::make_shared<MessageCh>(1);
  transport->RegisterChannel("full", full);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));
  MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:cmd/rt:app/rn:answerer/ad:1"));
  // Messages that keep the queue full while the request runs.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  // The request must start when the queue is already full, otherwise the test might pass without
  // having met that state.
  ASSERT_TRUE(WaitUntil([&] { return full->size() == 1; }, 5s));

  auto client = NewSyncClient(transport);
  auto request = NewMessage("cmd.x.get", "answerer", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  // SendQuop blocks until the answer comes, and this thread has to play the answering side, so the
  // call runs in another one.
  auto answer = std::async(std::launch::async, [&] {
    return client->SendQuop("pt:j1/mt:cmd/rt:app/rn:answerer/ad:1", *request, 5);
  });
  // The answer is published only after the request has been seen on the wire, so it can't arrive
  // before the client has sent what it answers.
  ASSERT_EQ(peer.WaitForMessages("pt:j1/mt:cmd/rt:app/rn:answerer/ad:1", 1, 5s).size(), 1u);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  // The corid repeats the request's UID, which ties the answer to the request. The topic differs
  // from the request's in mt:evt instead of mt:cmd.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:answerer/ad:1",
                           R"({"type":"evt.x.report","serv":"answerer","val_t":"null","corid":")" + request->UID + R"("})"));
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Type, "evt.x.report");
  // Nothing was taken from the full queue meanwhile, so the answer did not depend on room being
  // made there.
  EXPECT_EQ(full->size(), 1u);
}

TEST_F(TransportTest, OversizedPayloadIsDroppedBeforeDecoding) {
  LogCapture log;
  auto [transport, ch] = ConnectedAndListening("pt:j1/#");
  MqttPeer peer(broker.Uri());
  // Builds a payload of exactly the given number of bytes. The opening text is 49 bytes and the
  // closing quote and brace are 2, so the filler is bytes - 51. The argument must be at least 51,
  // as the unsigned subtraction would wrap round below that.
  const auto sized = [](std::size_t bytes) {
    std::string text = R"({"type":"big","serv":"s","val_t":"string","val":")";
    text.append(bytes - text.size() - 2, 'x');
    return text + "\"}";
  };
  // One byte too many goes first, then the exact limit, which must still pass. In this order the
  // arrival of the second message proves that the first has been dealt with, so the log count
  // below needs no wait.
  ASSERT_TRUE(peer.Publish(kMeterTopic, sized(MqttTransport::kMaxPayloadBytes + 1)));
  ASSERT_TRUE(peer.Publish(kMeterTopic, sized(MqttTransport::kMaxPayloadBytes)));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload->Type, "big");
  // 51 bytes are JSON around the value: with a limit of 262144 the string is 262093 characters
  // long, which shows that nothing was cut off.
  EXPECT_EQ(std::get<std::string>(got->Payload->Value).size(), MqttTransport::kMaxPayloadBytes - 51);
  EXPECT_EQ(log.Count("is larger than 262144 bytes, message dropped"), 1u);
  EXPECT_FALSE(ch->receive_for(300ms));
}

TEST_F(TransportTest, UnregisteredQueueGetsNothingMore) {
  auto transport = Connected();
  auto leaving = queue();
  auto staying = queue();
  transport->RegisterChannel("leaving", leaving);
  transport->RegisterChannel("staying", staying);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));
  MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  ASSERT_TRUE(leaving->receive_for(5s));
  ASSERT_TRUE(staying->receive_for(5s));

  transport->UnregisterChannel("leaving");
  leaving->close();  // safe: the transport offers it nothing any more
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:sentinel/ad:1", kMeterPayload));
  // Two reads for the two messages published after the unregistration. When both are through, the
  // transport has finished with them and a wrong delivery to "leaving" would have happened by now.
  ASSERT_TRUE(staying->receive_for(5s));
  ASSERT_TRUE(staying->receive_for(5s));
  EXPECT_FALSE(leaving->receive());
}

TEST_F(TransportTest, UndecodableMessagesReachNoQueueAndDeliveryGoesOn) {
  LogCapture log;
  auto [transport, ch] = ConnectedAndListening("pt:j1/#");
  MqttPeer peer(broker.Uri());
  // A topic segment with two colons; payloads that yield no message at all.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:a/ad:1:2", kMeterPayload));
  // A number where bool_array needs an array, and on the next line a string as "props". Each
  // spoils the whole message, unlike the float that can't be read further down.
  ASSERT_TRUE(peer.Publish(kMeterTopic, R"({"type":"t","serv":"s","val_t":"bool_array","val":5})"));
  ASSERT_TRUE(peer.Publish(kMeterTopic, R"({"type":"t","serv":"s","val_t":"null","props":"x"})"));
  // A value that does not fit its type still delivers the fields that could be read.
  ASSERT_TRUE(peer.Publish(kMeterTopic, R"({"type":"partial","serv":"s","val_t":"float","val":"x"})"));
  // The whole message comes last and serves as the end marker: once it is received, the four
  // before it have been handled and the counts below are final.
  ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));

  auto partial = ch->receive_for(5s);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Payload->Type, "partial");
  auto next = ch->receive_for(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Payload->Type, "evt.meter.report");
  EXPECT_EQ(log.Count("<MqttAd> Error processing address :Incorrectly formatted address"), 1u);
  // Two and not three: the partial message is delivered and is not reported under this text.
  EXPECT_EQ(log.Count("<MqttAd> Error processing payload :"), 2u);
  EXPECT_EQ(ch->size(), 0u);
}

// Messages that arrive faster than they are handled share reads: small ones many to a
// read, large ones over several reads. Each is acknowledged (the broker stops sending
// after a few unacknowledged ones) and delivered once, whole and in order.
TEST_F(TransportTest, ABurstOfSmallAndLargeMessagesArrivesWholeAndInOrder) {
  constexpr int kCount = 1500;
  // The queue has room for the complete burst because reading starts only after the last
  // publication. With the default of 20, most messages would be dropped as overflow.
  auto [transport, ch] = ConnectedAndListening("pt:j1/#", kCount);
  // Indexes 99, 199 and so on up to 1499 give 15 messages with 100,000 characters, below the
  // transport's size limit. The others have i % 300 characters: none for 0, 298 for 298, none
  // again for 300.
  const auto filler = [](int i) { return i % 100 == 99 ? std::size_t{100'000} : static_cast<std::size_t>(i % 300); };
  const auto sized = [&](int i) {
    return R"({"type":"evt.x.y","serv":"s","val_t":"string","val":")" + std::string(filler(i), 'x') + "\"}";
  };
  MqttPeer peer(broker.Uri());
  for (int i = 0; i < kCount; ++i) {
    // The index in the topic identifies the message, so the reading loop can tell a lost, repeated
    // or overtaking message from the expected one.
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:burst/ad:" + std::to_string(i), sized(i)));
  }
  for (int i = 0; i < kCount; ++i) {
    auto got = ch->receive_for(10s);
    ASSERT_TRUE(got) << "message " << i << " missing";
    ASSERT_EQ(got->Topic, "pt:j1/mt:evt/rt:app/rn:burst/ad:" + std::to_string(i));
    ASSERT_EQ(std::get<std::string>(got->Payload->Value).size(), filler(i)) << i;
  }
  EXPECT_FALSE(ch->receive_for(200ms));
}

TEST(TransportStartTest, ClosedPortReturnsTheLastAttemptsErrorAfterTheRetries) {
  MosquittoBroker closed;  // started and stopped: nothing listens on its port any more
  closed.Start();
  const std::string uri = closed.Uri();
  closed.Stop();

  struct Case {
    int retryCount;
    std::size_t attempts;
  };
  // Count n makes n-1 attempts; a count below 2 still makes one.
  for (const Case c : {Case{1, 1}, Case{4, 3}}) {
    LogCapture log;
    auto transport = NewMqttTransport(uri, "closed-port", "", "", true, 1, 1);
    transport->SetStartFailRetryCount(c.retryCount);
    // Shrinks the pauses to milliseconds. The log text still says "sec", as it prints the number
    // of units.
    transport->SetStartRetryPauseUnit(1ms);
    auto started = transport->Start();
    ASSERT_FALSE(started) << c.retryCount;
    EXPECT_FALSE(started.error().Text().empty());
    // The line is written for the last failed attempt too, so its count equals the number of
    // attempts.
    EXPECT_EQ(log.Count("<MqttAd> Connection failed , retrying after "), c.attempts);
    EXPECT_TRUE(log.Contains("<MqttAd> Connecting to MQTT broker "));
    if (c.attempts == 3) {
      // The pause after attempt n is n squared units: 1, 4 and 9 for the three attempts.
      for (const char* pause : {"after 1 sec.... ", "after 4 sec.... ", "after 9 sec.... "}) {
        EXPECT_TRUE(log.Contains(pause)) << pause;
      }
    }
  }

  // From a configuration, a count of 0 retries until Stop, the pauses growing to at
  // most 60 units; the connection state stays unconnected.
  LogCapture log;
  MqttConnectionConfigs configs = TestConfigs(uri, "closed-port-configs");
  configs.StartFailRetryCount = 0;
  auto transport = NewMqttTransportFromConfigs(configs);
  // With a retry count of 0 this Start returns only after Stop, so it needs a thread of its own.
  auto started = std::async(std::launch::async, [&] { return transport->Start(); });
  // The squares reach 49 at the seventh attempt. The eighth would give 64 and is held at 60, so
  // ten attempts are sure to have gone past the point where the cap applies.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("<MqttAd> Connection failed , retrying after ") >= 10; }, 10s));
  EXPECT_TRUE(log.Contains("retrying after 49 sec.... "));
  EXPECT_TRUE(log.Contains("retrying after 60 sec.... "));
  EXPECT_FALSE(log.Contains("retrying after 64 sec.... "));
  EXPECT_FALSE(transport->IsConnected());
  transport->Stop();
  auto result = started.get();
  ASSERT_FALSE(result);
  // A code of its own lets the caller tell a deliberate Stop from a failed connection.
  EXPECT_EQ(result.error().Code(), ErrorCode::Stopped);
  EXPECT_EQ(result.error().Text(), "stopped");
}

TEST(TransportStartTest, BrokerThatComesUpLaterIsConnectedWithTheSubscriptionsMadeMeanwhile) {
  MosquittoBroker broker;
  broker.Start();
  broker.Stop();  // the port stays reserved for the later start
  auto transport = NewMqttTransport(broker.Uri(), "late-broker", "", "", true, 1, 1);
  // The pauses are then 20, 80 and 180 ms, so several attempts fail within the 300 ms waited below
  // and the broker is found soon after it starts.
  transport->SetStartRetryPauseUnit(20ms);
  auto ch = queue();
  transport->RegisterChannel("all", ch);
  auto started = std::async(std::launch::async, [&] { return transport->Start(); });
  // Made while down: recorded, and sent when the connection comes up.
  ASSERT_TRUE(transport->Subscribe(kMeterTopic));
  EXPECT_EQ(transport->Subscriptions().size(), 1u);
  // Shows that Start is still retrying, and thus that the subscription above was made without a
  // connection.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);

  broker.Start();
  auto result = started.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(transport->IsConnected());
  MqttPeer peer(broker.Uri());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<Message> got;
  // Publishes repeatedly because Start can return before the broker has applied the recorded
  // subscription, and a report sent in that gap would be lost.
  while (!got && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(peer.Publish(kMeterTopic, kMeterPayload));
    got = ch->receive_for(200ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, kMeterTopic);
}

TEST_F(TransportTest, GlobalPrefixIsAddedOnTheWayOutAndRemovedOnTheWayIn) {
  MqttConnectionConfigs configs = TestConfigs(broker.Uri(), "prefixed");
  configs.GlobalTopicPrefix = "hub1";
  auto transport = NewMqttTransportFromConfigs(configs);
  ASSERT_TRUE(transport->Start());
  auto ch = queue();
  transport->RegisterChannel("all", ch);
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:evt/#"));
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:cmd/#"));
  // The recorded filters carry the prefix although the caller passed them without it, so this map
  // can't be compared directly with the arguments of Subscribe.
  EXPECT_EQ(transport->Subscriptions(),
            (std::map<std::string, std::uint8_t>{{"hub1/pt:j1/mt:cmd/#", 1}, {"hub1/pt:j1/mt:evt/#", 1}}));

  MqttPeer peer(broker.Uri());
  // The peer adds and removes no prefix, so it sees the topics as they are on the wire.
  ASSERT_TRUE(peer.Subscribe("hub1/#"));
  ASSERT_TRUE(peer.Publish("hub1/pt:j1/mt:evt/rt:app/rn:x/ad:1", kMeterPayload));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, "pt:j1/mt:evt/rt:app/rn:x/ad:1");
  EXPECT_EQ(got->Addr.GlobalPrefix, "");

  auto msg = NewMessage("cmd.x.y", "s", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(transport->Publish(address("cmd", "discovery"), *msg));
  EXPECT_EQ(peer.WaitForMessages("hub1/pt:j1/mt:cmd/rt:discovery", 1, 5s).size(), 1u);
  // The transport gets its own command back. It has to be taken out here, or the check for silence
  // at the end would find it.
  auto own = ch->receive_for(5s);  // subscribed to cmd/# as well
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Topic, "pt:j1/mt:cmd/rt:discovery");

  // Every recorded (already prefixed) topic is unsubscribed once.
  transport->UnsubscribeAll();
  EXPECT_TRUE(transport->Subscriptions().empty());
  ASSERT_TRUE(peer.Publish("hub1/pt:j1/mt:evt/rt:app/rn:x/ad:1", kMeterPayload));
  ASSERT_TRUE(peer.Publish("hub1/pt:j1/mt:cmd/rt:app/rn:x/ad:1", kMeterPayload));
  // The command was published second, so its arrival at the peer shows that the broker has handled
  // both messages before the queue is checked. An unsubscription that added the prefix again would
  // name hub1/hub1/..., which the broker does not hold, and the queue would still receive them.
  EXPECT_EQ(peer.WaitForMessages("hub1/pt:j1/mt:cmd/rt:app/rn:x/ad:1", 1, 5s).size(), 1u);
  EXPECT_FALSE(ch->receive_for(300ms));
}

class TlsTransportTest : public ::testing::Test {
 protected:
  // The key and certificate names are relative to certDir, so a test picks the client's files by
  // the directory it passes.
  MqttConnectionConfigs Configs(const std::string& certDir, const std::string& clientId) {
    MqttConnectionConfigs configs = TestConfigs(tls.Uri(), clientId);
    configs.CertDir = certDir;
    configs.PrivateKeyFileName = "client.key";
    configs.CertFileName = "client.pem";
    return configs;
  }

  testsupport::TlsBroker tls;
};

TEST_F(TlsTransportTest, ConnectsWithTheTestCaAndClientCertificate) {
  LogCapture log;
  auto transport = NewMqttTransportFromConfigs(Configs(tls.certs.MakeClientDir(true), "tls-client"));
  // Checked before Start: the files are read while the transport is being built, so a problem with
  // them shows in the log before any connection.
  EXPECT_TRUE(log.Contains("CA certificates are loaded."));
  EXPECT_TRUE(log.Contains("Certificate is loaded."));
  auto started = transport->Start();
  ASSERT_TRUE(started) << started.error().Text() << "\n" << tls.broker.Log();

  auto ch = queue();
  transport->RegisterChannel("all", ch);
  ASSERT_TRUE(transport->Subscribe("pt:j1/#"));
  auto msg = NewMessage("evt.x.y", "s", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  // The transport is subscribed to this topic itself, so one message tests both directions of the
  // encrypted connection.
  ASSERT_TRUE(transport->PublishToTopic(kMeterTopic, *msg));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload->Type, "evt.x.y");
}

TEST_F(TlsTransportTest, RefusesABrokerSignedByAnotherCa) {
  auto transport = NewMqttTransportFromConfigs(Configs(tls.certs.MakeClientDir(false), "tls-wrong-ca"));
  EXPECT_FALSE(transport->Start());
}

TEST_F(TlsTransportTest, MissingFirstRootFileLeavesTlsUnconfigured) {
  LogCapture log;
  const std::string dir = tls.certs.MakeClientDir(true);
  // A root certificate is still there, but under the second name. The test thus shows that loading
  // begins with root-ca-1.pem and does not go on to the next when that one is missing.
  std::filesystem::rename(dir + "/root-ca-1.pem", dir + "/root-ca-2.pem");
  auto transport = NewMqttTransportFromConfigs(Configs(dir, "tls-no-root"));
  // The failure is only logged, and a transport is returned all the same. The caller learns of it
  // from Start.
  EXPECT_TRUE(log.Contains("Certificate loading error :open " + dir + "/root-ca-1.pem"));
  // Without TLS settings the client cannot speak to a TLS broker.
  EXPECT_FALSE(transport->Start());
}

TEST(TlsAlpnTest, OffersTheSingleAwsProtocolOnlyWhenAsked) {
  testsupport::TestCertificates certs;
  testsupport::AlpnProbeServer probe(certs);
  // Both runs use the same probe, so its list gathers the offers of both. The single entry
  // expected below must come from the second run.
  for (const bool isAws : {false, true}) {
    MqttConnectionConfigs configs = TestConfigs(probe.Uri(), "alpn-probe");
    configs.CertDir = certs.MakeClientDir(true);
    configs.PrivateKeyFileName = "client.key";
    configs.CertFileName = "client.pem";
    configs.IsAws = isAws;
    EXPECT_FALSE(NewMqttTransportFromConfigs(configs)->Start());  // the probe speaks no MQTT
  }
  // Without the flag nothing is offered at all.
  EXPECT_EQ(probe.Offered(), (std::vector<std::vector<std::string>>{{"x-amzn-mqtt-ca"}}));
}

TEST(TlsConfigureTest, KeyWithoutCertificateIsRefused) {
  testsupport::TestCertificates certs;
  const std::string dir = certs.MakeClientDir(true);
  // Not started: ConfigureTls is called directly, so the error comes from checking the settings
  // and not from a failed handshake.
  auto transport = NewMqttTransport("ssl://127.0.0.1:1", "tls-files", "", "", true, 1, 1);
  auto noCert = transport->ConfigureTls("client.key", "", dir, false);
  ASSERT_FALSE(noCert);
}

}  // namespace
}  // namespace quop
