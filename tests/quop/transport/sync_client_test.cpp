// Blocking requests over a real broker: the answer is found by "corid" or by type,
// service and topic together; time-outs; concurrent requests; nothing left behind.
#include "quop/transport/sync_client.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::MqttPeer;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:orvello/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:veltrun-zezire/ad:1";

std::shared_ptr<QuopMessage> request(const std::string& type) {
  auto msg = NewMessage(type, "orvello", "null", std::nullopt, std::nullopt, std::nullopt, nullptr);
  msg->ResponseToTopic = kResponseTopic;
  return msg;
}

// An answer as the peer would build it: "corid" set to the request's uid when `correlate`.
std::string answerJson(const std::string& type, const std::string& serv, const std::string& marker,
                       const QuopMessage* req) {
  return *NewStringMessage(type, serv, marker, std::nullopt, std::nullopt, req)->SerializeToJson();
}

std::string markerOf(const Result<std::shared_ptr<QuopMessage>>& result) {
  if (!result || !*result) return "<none>";
  auto text = (*result)->GetStringValue();
  return text ? *text : "<not text>";
}

class SyncClientTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "sync-client-under-test");
    peer = std::make_unique<MqttPeer>(broker.Uri());
    ASSERT_TRUE(peer->Subscribe("pt:j1/mt:cmd/#"));
  }
  void TearDown() override {
    peer.reset();
    transport.reset();
    MosquittoTest::TearDown();
  }

  // The next request the peer saw, decoded.
  std::shared_ptr<QuopMessage> NextRequest(std::size_t index) {
    const auto seen = peer->WaitForMessages(kRequestTopic, index + 1, 5s);
    if (seen.size() <= index) return nullptr;
    return NewMessageFromBytes(seen[index].payload).message;
  }

  LogCapture log;  // outlives the transport, whose tasks log
  std::shared_ptr<MqttTransport> transport;
  std::unique_ptr<MqttPeer> peer;
};

TEST_F(SyncClientTest, AnswerIsFoundByCorrelationIdOnAnyTopic) {
  auto client = NewSyncClient(transport);
  client->AddSubscription("pt:j1/mt:rsp/#");
  client->AddSubscription("pt:j1/mt:evt/#");
  auto req = request("cmd.site.get");
  auto pending = std::async(std::launch::async, [&] { return client->SendQuop(kRequestTopic, *req, 5); });

  auto seen = NextRequest(0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->UID, req->UID);
  EXPECT_EQ(seen->ResponseToTopic, kResponseTopic);
  // Not answers: another request's correlation id, and no correlation id at all.
  QuopMessage other;
  other.UID = "someone-else";
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.site.report", "orvello", "other", &other)));
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.site.report", "orvello", "uncorrelated", nullptr)));
  // The answer, on an unrelated topic with an unrelated type and service.
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1", answerJson("evt.any", "any", "answer", seen.get())));

  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(markerOf(result), "answer");
  EXPECT_EQ((*result)->CorrelationID, req->UID);
  EXPECT_TRUE(transport->RegisteredChannels().empty());
}

TEST_F(SyncClientTest, AnswerIsFoundByTypeServiceAndTopicTogether) {
  auto client = NewSyncClient(transport);
  client->AddSubscription("pt:j1/mt:rsp/#");
  auto req = request("cmd.site.get");
  auto pending = std::async(std::launch::async, [&] {
    return client->SendQuopWithTopicResponse(kRequestTopic, *req, kResponseTopic, "orvello", "evt.site.report", 5);
  });
  ASSERT_TRUE(NextRequest(0));
  // Two of three are not enough; the messages carry no correlation id.
  const std::string otherTopic = "pt:j1/mt:rsp/rt:app/rn:other/ad:1";
  ASSERT_TRUE(peer->Publish(otherTopic, answerJson("evt.site.report", "orvello", "wrong topic", nullptr)));
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.site.report", "other", "wrong service", nullptr)));
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.other", "orvello", "wrong type", nullptr)));
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.site.report", "orvello", "all three", nullptr)));
  // A second answer is dropped without holding anything up.
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.site.report", "orvello", "second", nullptr)));

  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(markerOf(result), "all three");
  EXPECT_TRUE(transport->RegisteredChannels().empty());
}

TEST_F(SyncClientTest, NoAnswerTimesOutWithTheSharedError) {
  auto client = NewSyncClient(transport);
  auto req = request("cmd.site.get");
  const auto began = std::chrono::steady_clock::now();
  auto result = client->SendQuop(kRequestTopic, *req, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Code(), ErrorCode::TimedOut);
  EXPECT_EQ(result.error().Text(), "request timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
  EXPECT_TRUE(log.Contains("<SyncClient> No response from queue for 1"));
  EXPECT_TRUE(log.Contains("<SyncClient> Msg listener is started"));
  EXPECT_TRUE(transport->RegisteredChannels().empty());
  // The request did go out.
  EXPECT_EQ(peer->WaitForMessages(kRequestTopic, 1, 5s).size(), 1u);
}

TEST_F(SyncClientTest, FailedPublishStillWaitsTheFullTimeOut) {
  auto offline = NewMqttTransport(broker.Uri(), "never-connected", "", "", true, 1, 1);
  auto client = NewSyncClient(offline);
  const auto began = std::chrono::steady_clock::now();
  auto result = client->SendQuop(kRequestTopic, *request("cmd.site.get"), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Code(), ErrorCode::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
  EXPECT_TRUE(log.Contains("<SyncClient> error publishing to topic:"));
  EXPECT_TRUE(offline->RegisteredChannels().empty());
}

TEST_F(SyncClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  auto client = NewSyncClient(transport);
  client->AddSubscription("pt:j1/mt:rsp/#");
  auto first = request("cmd.first");
  auto second = request("cmd.second");
  auto pendingFirst = std::async(std::launch::async, [&] { return client->SendQuop(kRequestTopic, *first, 5); });
  auto pendingSecond = std::async(std::launch::async, [&] { return client->SendQuop(kRequestTopic, *second, 5); });

  auto seenA = NextRequest(0);
  auto seenB = NextRequest(1);
  ASSERT_TRUE(seenA && seenB);
  // Both inbound queues see both answers; each takes only its own. Answer in reverse.
  for (const auto& seen : {seenB, seenA}) {
    ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.reply", "orvello", "for " + seen->Type, seen.get())));
  }
  EXPECT_EQ(markerOf(pendingFirst.get()), "for cmd.first");
  EXPECT_EQ(markerOf(pendingSecond.get()), "for cmd.second");
  EXPECT_TRUE(transport->RegisteredChannels().empty());
}

// A consumer that sends a request from its own message task stops reading its queue;
// delivery gives up on that queue after the transport's time-out (1 s here) and still
// hands the answer to the request.
TEST_F(SyncClientTest, RequestFromABlockedConsumerStillGetsItsAnswer) {
  auto blocked = std::make_shared<MessageCh>(0);  // offered before any UUID-named queue
  transport->RegisterChannel("0-blocked-consumer", blocked);
  auto client = NewSyncClient(transport);
  client->AddSubscription("pt:j1/mt:rsp/#");
  auto req = request("cmd.site.get");
  auto pending = std::async(std::launch::async, [&] { return client->SendQuop(kRequestTopic, *req, 5); });
  auto seen = NextRequest(0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.reply", "orvello", "answer", seen.get())));
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(markerOf(result), "answer");
  EXPECT_TRUE(log.Contains("<MqttAd> Channel is full, message dropped :0-blocked-consumer"));
  transport->UnregisterChannel("0-blocked-consumer");
}

TEST_F(SyncClientTest, PoolModeBorrowsSubscribesAndReturnsAConnection) {
  auto pool = NewMqttConnectionPool(testsupport::TestConfigs(broker.Uri(), ""), "sync-pool", 2);
  auto client = NewSyncClientWithConnPool(pool);
  client->AddSubscription("pt:j1/mt:rsp/#");
  for (int round = 0; round < 2; ++round) {
    auto req = request("cmd.round" + std::to_string(round));
    auto pending = std::async(std::launch::async, [&] { return client->SendQuop(kRequestTopic, *req, 5); });
    auto seen = NextRequest(static_cast<std::size_t>(round));
    ASSERT_TRUE(seen);
    ASSERT_TRUE(peer->Publish(kResponseTopic, answerJson("evt.reply", "orvello", "answer", seen.get())));
    auto result = pending.get();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(markerOf(result), "answer");
  }
  // The connection went back after each request and was lent again.
  EXPECT_EQ(pool->Size(), 1u);
}

}  // namespace
}  // namespace quop
