/*
 * Sends a request over MQTT and blocks the caller until its answer arrives or the time runs out.
 * Each call registers an inbound queue of its own with the transport, and a listener thread passes
 * matching messages from there to a response channel on which the caller waits. The transport is
 * either a fixed one or borrowed from a pool for the length of the call. Registration has to come
 * before publishing, or a quick answer would find no queue.
 */
#include "quop/transport/sync_client.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>
#include <utility>

#include "utils/uuid.h"

namespace quop {
namespace {

constexpr std::size_t kInboundCapacity = 10;

using ResponseCh = Channel<std::shared_ptr<QuopMessage>>;

// What identifies an answer: uid alone, or topic, service and type together. The strings are owned
// copies, so the listener thread does not depend on the caller's views.
struct Expected {
  std::string uid;
  std::string topic;
  std::string service;
  std::string msgType;
  std::chrono::seconds timeout;
};

// Picks the answers out of the request's inbound queue until the queue is closed and
// empty. An answer nobody takes within the time-out is dropped.
std::jthread startResponseListener(Expected expected, std::shared_ptr<MessageCh> inbound,
                                   std::shared_ptr<ResponseCh> response) {
  spdlog::debug("<SyncClient> Msg listener is started");
  return std::jthread([expected = std::move(expected), inbound = std::move(inbound), response = std::move(response)] {
    pthread_setname_np(pthread_self(), "quop-sync");
    while (auto envelope = inbound->receive()) {
      try {
        const auto& msg = envelope->Payload;
        if (!msg) continue;
        // Either test is enough: for a request with UID 42, a message with CorrelationID 42 is
        // taken whatever its topic, service or type.
        const bool byRoute = msg->Type == expected.msgType && msg->Service == expected.service &&
                             envelope->Topic == expected.topic;
        // The loop goes on after a match, so a further answer waits here until the time-out passes
        // or the channel is closed.
        if (byRoute || msg->CorrelationID == expected.uid) response->send_for(msg, expected.timeout);
      } catch (const std::exception& e) {
        spdlog::error("<SyncClient> listener CRASHED with error :{}", e.what());
      }
    }
  });
}

}  // namespace

// A pool, when given, takes precedence over the fixed transport.
SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport, std::shared_ptr<MqttConnectionPool> pool)
    : mqttTransport_(std::move(transport)),
      mqttConnPool_(std::move(pool)),
      isConnPoolEnabled_(mqttConnPool_ != nullptr) {}

std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport) {
  return std::make_shared<SyncClient>(std::move(transport), nullptr);
}

std::shared_ptr<SyncClient> NewSyncClientWithConnPool(std::shared_ptr<MqttConnectionPool> pool) {
  return std::make_shared<SyncClient>(nullptr, std::move(pool));
}

// With a pool there is no connection to subscribe on yet, so the topic is stored and subscribed on
// each connection borrowed later. With a fixed transport it is subscribed at once, and a failure
// is only logged.
void SyncClient::AddSubscription(std::string_view topic) {
  if (isConnPoolEnabled_) {
    std::lock_guard lock(poolTopicsMutex_);
    poolTopics_.emplace_back(topic);
    return;
  }
  if (!mqttTransport_) return;
  if (auto result = mqttTransport_->Subscribe(topic); !result) {
    spdlog::error("<SyncClient> error subscribing to topic:{}", result.error().Text());
  }
}

Result<std::shared_ptr<QuopMessage>> SyncClient::SendQuop(std::string_view topic, const QuopMessage& request,
                                                          std::int64_t timeoutSec) {
  return SendQuopWithTopicResponse(topic, request, "", "", "", timeoutSec);
}

Result<std::shared_ptr<QuopMessage>> SyncClient::SendQuopWithTopicResponse(
    std::string_view topic, const QuopMessage& request, std::string_view responseTopic,
    std::string_view responseService, std::string_view responseMsgType, std::int64_t timeoutSec) {
  auto inbound = std::make_shared<MessageCh>(kInboundCapacity);
  auto response = std::make_shared<ResponseCh>(0);
  // A fresh name for each call lets requests share a transport: registering under a name in use
  // would replace the other call's queue.
  const std::string channelName = newUuid();
  const auto timeout = std::chrono::seconds(timeoutSec);

  // Declared before cleanup, which refers to them: locals are destroyed in reverse order, so the
  // clean-up runs while they still exist.
  std::shared_ptr<MqttTransport> transport;
  std::optional<std::int32_t> borrowedId;
  std::jthread listener;
  // Clean-up on every way out: unregister first, so that nothing more is delivered to the
  // queue, then close it, which ends the listener; then give a borrowed connection back.
  struct Cleanup {
    SyncClient& client;
    const std::string& name;
    std::shared_ptr<MqttTransport>& transport;
    std::optional<std::int32_t>& borrowedId;
    std::shared_ptr<MessageCh>& inbound;
    std::shared_ptr<ResponseCh>& response;
    std::jthread& listener;
    ~Cleanup() {
      if (transport) transport->UnregisterChannel(name);
      inbound->close();
      response->close();  // a late answer is not waited for
      // Joined here rather than by its own destructor, so the listener has ended before a borrowed
      // connection goes back to the pool.
      if (listener.joinable()) listener.join();
      if (borrowedId) client.mqttConnPool_->ReturnConnection(*borrowedId);
    }
  } cleanup{*this, channelName, transport, borrowedId, inbound, response, listener};

  if (isConnPoolEnabled_) {
    auto borrowed = mqttConnPool_->BorrowConnection();
    // Noted before the error is tested, so a connection that comes together with an error is still
    // returned.
    if (borrowed.Transport) borrowedId = borrowed.Id;
    if (borrowed.Err) return Fail(*borrowed.Err);
    transport = std::move(borrowed.Transport);
    // Copied so that AddSubscription is not kept waiting while Subscribe waits for the broker.
    std::vector<std::string> topics;
    {
      std::lock_guard lock(poolTopicsMutex_);
      topics = poolTopics_;
    }
    for (const auto& t : topics) {
      if (auto result = transport->Subscribe(t); !result) {
        spdlog::error("<SyncClient> error subscribing to topic:{}", result.error().Text());
      }
    }
  } else {
    transport = mqttTransport_;
  }
  if (!transport) return Fail("no transport");

  // Only the answer is let into the queue, so that a busy bus neither wakes the listener
  // nor fills the queue ahead of it.
  transport->RegisterChannelWithFilterFunc(
      channelName, inbound,
      [uid = request.UID, topic = std::string(responseTopic), service = std::string(responseService),
       msgType = std::string(responseMsgType)](const std::string& msgTopic, const Address&, const QuopMessage& msg) {
        return (msg.Type == msgType && msg.Service == service && msgTopic == topic) || msg.CorrelationID == uid;
      });
  // An answer that arrives before the thread runs waits in the queue, which is already registered.
  listener = startResponseListener(
      Expected{request.UID.str(), std::string(responseTopic), std::string(responseService), std::string(responseMsgType), timeout},
      inbound, response);

  // A publishing error does not end the call: unless an answer still comes, the caller gets
  // ErrRequestTimedOut after the full wait.
  if (auto published = transport->PublishToTopic(topic, request); !published) {
    spdlog::error("<SyncClient> error publishing to topic:{}", published.error().Text());
  }

  if (auto answer = response->receive_for(timeout)) return *answer;
  spdlog::info("<SyncClient> No response from queue for {}", timeoutSec);
  return Fail(ErrRequestTimedOut);
}

// Has nothing to end, as no listener or registration outlives the call that made it. A request
// under way runs on to its answer or time-out.
void SyncClient::Stop() {}

}  // namespace quop
