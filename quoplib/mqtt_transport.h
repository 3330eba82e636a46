// MqttTransport: the one gateway between the program and an MQTT broker.
//
// It owns an MQTT 3.1.1 client (automatic reconnection on), connects it with a bounded
// series of attempts, records every topic it subscribed with success and renews them all
// after every (re)connection, turns each incoming MQTT message into a Message (topic,
// parsed Address, decoded QuopMessage) and offers it to every registered delivery queue
// that is interested in it, and publishes QuopMessages to an Address or a topic.
//
// Threads: any task may call the public operations. The MQTT client calls its handlers on
// its own thread (shared by every client of the process) while it holds its internal
// lock, so they only hand work on: incoming messages go, in arrival order, into a queue of
// 64 (the client's thread waits when it is full) that the transport's delivery task
// empties one message at a time; the renewal of the subscriptions after a (re)connection
// runs on a task of its own. Delivery of one message holds the registration lock and
// waits at most ReceiveChTimeout seconds for room in each full queue, so a queue that is
// not read delays all delivery; after UnregisterChannel returns, nothing more reaches
// that queue.
//
// Nothing throws out of the transport: errors of the MQTT client become Error values.
// Destroying a transport disconnects it and waits for a handler that is running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "quoplib/address.h"
#include "quoplib/channel.h"
#include "quoplib/errors.h"
#include "quoplib/message.h"
#include "quoplib/mqtt_transport_option.h"

namespace quop {

// What a delivery queue wants: a route (wildcards allowed) that covers the topic, the
// message's service and its type; "*" for any service or type.
struct QuopFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// A filter of its own for a queue: called on the client's thread with the topic (without
// the global prefix), its address and the message; must not block.
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr, const QuopMessage& msg)>;

namespace detail {
class CallbackGate;
}  // namespace detail

class MqttTransport {
 public:
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, trying up to StartFailRetryCount-1 times (at least once) with a pause of
  // n*n seconds after failed attempt n; returns the error of the last attempt. Stop
  // cuts a pause short.
  Status Start();
  // Disconnects, letting in-flight work finish for up to 250 ms.
  void Stop();
  // The MQTT client; nullptr when it could not be created (Start then says why).
  mqtt::async_client* Client() const { return client_.get(); }
  bool IsConnected() const;

  // Subscribes one topic or route with the subscription QoS and records it for renewal.
  // A blank topic is a no-op. Errors: the client's error, "subscribe timed out" (20 s).
  Status Subscribe(std::string_view topic);
  // Removes one subscription (the global prefix is applied). Errors: the client's
  // error, "unsubscribe timed out" (20 s); the topic then stays recorded.
  Status Unsubscribe(std::string_view topic);
  // Removes every recorded subscription; failures are logged.
  void UnsubscribeAll();
  // The recorded subscriptions: topic (with the global prefix) -> QoS.
  std::map<std::string, std::uint8_t> Subscriptions() const;

  // Registers a queue under a name, replacing an earlier queue of that name; a filter
  // registered earlier under the name stays in force. Without a filter the queue gets
  // every message.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> channel, QuopFilter filter);
  // The function decides in place of any QuopFilter of the name.
  void RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> channel, FilterFunc filter);
  // Removes the queue and its filters; once this returns the queue gets nothing more and
  // may be closed.
  void UnregisterChannel(const std::string& name);
  // The names of the registered queues.
  std::vector<std::string> RegisteredChannels() const;

  // Publishes on the topic of the address. Fails only when the message cannot be
  // serialised; the client's result is not waited for.
  Status Publish(Address address, const QuopMessage& msg);
  // Publishes on the topic. Errors: serialisation, or what the client reports at once.
  Status PublishToTopic(std::string_view topic, const QuopMessage& msg);
  // Publishes the response to the request's "resp_to" topic; "empty response topic"
  // when it has none.
  Status RespondToRequest(const QuopMessage& request, const QuopMessage& response);

  // Adds TLS to the connection settings, from files in `certDir`: trusted roots from
  // "root-ca-1.pem" (required), "root-ca-2.pem" and "root-ca-3.pem" (when present), the
  // client key pair, and ALPN "x-amzn-mqtt-ca" when `isAws`. The broker's certificate
  // and host name are verified. Call before Start; on error nothing changes.
  Status ConfigureTls(const std::string& privateKeyFileName, const std::string& certFileName,
                      const std::string& certDir, bool isAws);

  // Settings that a caller may change before Start (the constructors set the defaults).
  void SetStartFailRetryCount(int count) { startFailRetryCount_ = count; }
  void SetReceiveChTimeout(int seconds) { receiveChTimeout_ = seconds; }
  void SetStartRetryPauseUnit(std::chrono::milliseconds unit) { startRetryPauseUnit_ = unit; }

 private:
  struct Settings;
  explicit MqttTransport(const Settings& settings);

  friend std::shared_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, bool, std::uint8_t, std::uint8_t);
  friend std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs);

  std::string getGlobalTopicPrefix() const;
  Status connectOnce();
  bool waitRetryPause(std::chrono::milliseconds pause);  // true when stopped meanwhile
  Status unsubscribeRecorded(const std::string& topic);
  void onConnect();
  void renewLoop(std::stop_token stop);
  void renewSubscriptions(const std::stop_token& stop);
  void onConnectionLost(const std::string& cause);
  void onMessage(const std::string& topic, const std::string& payload);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const QuopMessage& msg) const;

  const std::shared_ptr<detail::CallbackGate> gate_;
  std::unique_ptr<mqtt::async_client> client_;
  Error clientError_;  // why client_ is null
  ConnectionLostHandler connectionLostHandler_;
  std::uint8_t subQos_;
  std::uint8_t pubQos_;
  mqtt::connect_options mqttOptions_;
  std::string certDir_;
  int startFailRetryCount_ = 10;
  int receiveChTimeout_ = 10;  // seconds
  std::chrono::milliseconds startRetryPauseUnit_{std::chrono::seconds(1)};
  std::string trustBundle_;  // temporary file of the trusted roots, removed with the transport

  mutable std::shared_mutex globalTopicPrefixMux_;  // guards globalTopicPrefix_
  std::string globalTopicPrefix_;                   // set only at construction

  mutable std::mutex subMutex_;  // guards subs_; serialises subscribe, unsubscribe, renewal
  std::map<std::string, std::uint8_t> subs_;

  mutable std::mutex channelRegMux_;  // guards the three tables and the delivery of one message
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels_;
  std::map<std::string, QuopFilter> subFilters_;
  std::map<std::string, FilterFunc> subFilterFuncs_;

  // Incoming messages, from the client's thread to the delivery task.
  struct Incoming {
    std::string topic;
    std::string payload;
  };
  Channel<Incoming> incoming_{64};
  std::atomic<bool> closing_{false};
  std::jthread deliverer_;

  // onConnect wakes the renewal task.
  std::mutex renewMutex_;  // guards renewPending_
  std::condition_variable_any renewSignal_;
  bool renewPending_ = false;
  std::jthread renewer_;

  std::mutex stopMutex_;  // guards stopRequested_
  std::condition_variable stopSignal_;
  bool stopRequested_ = false;
};

// A transport for one broker (no TLS, no global prefix): keep-alive 30 s, connect
// time-out 30 s, automatic reconnection with back-off up to 10 min, 10 connection
// attempts, 10 s delivery time-out. It does not connect.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos);

// A transport from a configuration record, with TLS when both the key and the
// certificate file names are given (a TLS set-up that fails is logged as "Certificate
// loading error :" and the transport goes on without TLS). It does not connect.
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs);

}  // namespace quop
