// SyncClient: a blocking request/response call over the asynchronous bus.
//
// A request is published on a topic; its answer is the first later message whose "corid"
// is the request's "uid" (whatever its topic), or whose type, service and topic equal
// the expected ones. For each request the client registers a queue of its own (capacity
// 10, no filter, under a fresh UUID name) with the transport before publishing, runs a
// listener task that picks the answer out of that queue, waits up to the time-out, and
// on every way out unregisters and closes the queue, which ends the listener.
//
// The client works over one shared transport, or in pool mode borrows a connection per
// request from a connection pool. In pool mode the topics given to AddSubscription are
// subscribed on each borrowed connection for the request (a returned connection loses
// its subscriptions).
//
// Threads: requests may run at once from several tasks; they share only the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quop/errors.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_conn_pool.h"
#include "quop/transport/mqtt_transport.h"

namespace quop {

class SyncClient {
 public:
  SyncClient(std::shared_ptr<MqttTransport> transport, std::shared_ptr<MqttConnectionPool> pool);
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Subscribes the topic on which answers will come; a failure is logged as
  // "<SyncClient> error subscribing to topic:<error>". The subscription is kept.
  void AddSubscription(std::string_view topic);

  // Publishes `request` on `topic` and waits up to `timeoutSec` seconds for its answer
  // by "corid". Errors: ErrRequestTimedOut; in pool mode the pool's error.
  [[nodiscard]] Result<std::shared_ptr<QuopMessage>> SendQuop(std::string_view topic, const QuopMessage& request,
                                                std::int64_t timeoutSec);
  // As SendQuop, but a message whose type, service and topic all equal the expected ones
  // is an answer too.
  [[nodiscard]] Result<std::shared_ptr<QuopMessage>> SendQuopWithTopicResponse(std::string_view topic, const QuopMessage& request,
                                                                 std::string_view responseTopic,
                                                                 std::string_view responseService,
                                                                 std::string_view responseMsgType,
                                                                 std::int64_t timeoutSec);

  // Does nothing: the client never opens a connection of its own.
  void Stop();

 private:
  const std::shared_ptr<MqttTransport> mqttTransport_;
  const std::shared_ptr<MqttConnectionPool> mqttConnPool_;
  const bool isConnPoolEnabled_;

  std::mutex poolTopicsMutex_;  // guards poolTopics_
  std::vector<std::string> poolTopics_;  // pool mode: subscribed on each borrowed connection
};

// A client over the shared transport (pool mode off).
std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport);

// A client that borrows a connection of the pool for each request.
std::shared_ptr<SyncClient> NewSyncClientWithConnPool(std::shared_ptr<MqttConnectionPool> pool);

}  // namespace quop
