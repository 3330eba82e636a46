// MqttTransport: the one gateway between the program and an MQTT broker.
//
// It owns one MQTT 3.1.1 connection, driven by a network thread of its own. Start
// connects (by default retrying for ever, with pauses growing up to 1 min, until Stop);
// a connection that drops later is restored by the network thread. Every subscription is
// recorded, also one made while disconnected or refused by the broker, with where it
// stands: waiting to be sent, granted, or refused. After each connection the transport
// sends what the broker does not hold (everything when the broker kept no session of
// this client; otherwise only what it never granted), one request per QoS. A refused
// filter is named in an error line and sent again alone, after a pause from 1 s doubling
// up to 4 min, until granted; a QoS granted below the one asked is warned about.
//
// Each incoming MQTT message becomes a Message (topic, parsed Address, decoded
// QuopMessage) that is offered to every registered queue and consumer interested in it;
// one without a payload (a cleared retained message) is passed over. QuopMessages are
// published to an Address or a topic; one the session's full outgoing queue refuses is
// counted as dropped and warned about.
//
// Threads: any task may call the public operations. Incoming messages are decoded and
// delivered on the network thread, in arrival order. A queue gets its message only when
// it has room: a full queue misses that message and the others are not delayed, unless
// it was registered to hold the read (then reading waits for room, at most 10 s, and
// keep-alive pings still go out between messages); a consumer is called in place and
// holds back the reading of further messages while it runs, so it never loses one; it
// must bound its own waits well under the keep-alive (30 s). Filters are applied before any queue is woken. After
// UnregisterChannel returns, nothing more reaches that queue or consumer.
//
// Nothing throws out of the transport: every failure is returned as an Error value.
// Destroying a transport disconnects it and ends its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "quop/channel.h"
#include "quop/errors.h"
#include "quop/message/address.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_transport_option.h"

namespace quop {

// What a delivery queue wants: a route (wildcards allowed) that covers the topic, the
// message's service and its type; "*" for any service or type.
struct QuopFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// A filter of its own for a queue: called on the network thread with the topic (without
// the global prefix), its address and the message; must not block.
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr, const QuopMessage& msg)>;

// What a full queue does with the next message.
enum class WhenFull {
  Drop,         // misses it (logged); no other queue or consumer waits
  HoldTheRead,  // reading waits until there is room, at most 10 s, then it is dropped
};

// A consumer called on the network thread with a message its filter took; it owns the
// message (the decoded record may be shared with queues that took it too). It must not
// wait for other consumers; while it runs nothing more is read from the broker.
using MessageConsumer = std::function<void(Message&& msg)>;

namespace detail {
class MqttSession;
class SubscriptionBook;
struct Registration;
}  // namespace detail

class MqttTransport {
 public:
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects and waits until connected. With StartFailRetryCount n > 0 it makes n-1
  // attempts (at least one) and returns the last attempt's error; with 0 (the default)
  // it retries until connected. The pause after failed attempt k is k*k pause units (one
  // second by default), at most one minute. Stop ends the wait with the error "stopped"
  // (Stopped); a broker that does not answer the connection gives a TimedOut error.
  [[nodiscard]] Status Start();
  // Disconnects, letting queued packets go out for up to 250 ms. Start connects again.
  void Stop();
  bool IsConnected() const;
  // The MQTT client identifier.
  std::string ClientID() const;

  // Subscribes one topic or route with the subscription QoS and records it for renewal.
  // A blank topic is a no-op. While disconnected the topic is only recorded, and sent
  // when the connection comes up. Errors: "invalid QoS" or a filter the protocol cannot
  // carry (not recorded); the broker refused the topic (recorded, and retried until
  // granted); "subscribe timed out" (TimedOut, 20 s; recorded, and sent again).
  [[nodiscard]] Status Subscribe(std::string_view topic);
  // The same with a QoS of its own for this topic (0 to 2).
  [[nodiscard]] Status Subscribe(std::string_view topic, std::uint8_t qos);
  // Removes one subscription (the global prefix is applied). Errors: not connected, an
  // invalid topic, "unsubscribe timed out" (TimedOut, 20 s); the topic then stays recorded.
  [[nodiscard]] Status Unsubscribe(std::string_view topic);
  // Removes every recorded subscription; failures are logged.
  void UnsubscribeAll();
  // The recorded subscriptions: topic (with the global prefix) -> QoS asked.
  std::map<std::string, std::uint8_t> Subscriptions() const;
  // How many recorded subscriptions the broker refused at its last answer to them.
  std::size_t RefusedSubscriptions() const { return refusedSubscriptions_.load(); }

  // Registers a queue under a name, replacing an earlier queue or consumer of that name;
  // a filter registered earlier under the name stays in force. Without a filter the queue
  // gets every message.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> channel, QuopFilter filter);
  // The function decides in place of any QuopFilter of the name.
  void RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> channel, FilterFunc filter,
                                     WhenFull whenFull = WhenFull::Drop);
  // Registers a consumer called in place for every message the function takes.
  void RegisterConsumer(const std::string& name, FilterFunc filter, MessageConsumer consumer);
  // Removes the queue or consumer and its filters; once this returns it gets nothing
  // more and a queue may be closed.
  void UnregisterChannel(const std::string& name);
  // The names of the registered queues and consumers.
  std::vector<std::string> RegisteredChannels() const;

  // Publishes on the topic of the address. Fails only when the message cannot be
  // serialised or the topic cannot be published on (InvalidTopic); whether the session
  // took the message is logged, not returned.
  [[nodiscard]] Status Publish(Address address, const QuopMessage& msg);
  // Publishes on the topic. Errors: serialisation, or what the session reports at once
  // (such as "not connected", NotConnected, a full outgoing queue, or a topic that cannot
  // be published on, InvalidTopic, which is logged as "<MqttAd> Message not published").
  [[nodiscard]] Status PublishToTopic(std::string_view topic, const QuopMessage& msg);
  // Publishes the response to the request's "resp_to" topic; "empty response topic"
  // when it has none.
  [[nodiscard]] Status RespondToRequest(const QuopMessage& request, const QuopMessage& response);

  // Adds TLS to the connection settings, from files in `certDir`: trusted roots from
  // "root-ca-1.pem" (required), "root-ca-2.pem" and "root-ca-3.pem" (when present), the
  // client key pair, and ALPN "x-amzn-mqtt-ca" when `isAws`. The broker's certificate
  // and host name are verified. Call before Start; on error nothing changes.
  [[nodiscard]] Status ConfigureTls(const std::string& privateKeyFileName, const std::string& certFileName,
                      const std::string& certDir, bool isAws);

  // Called on the network thread after the messages of one read were delivered and
  // before the broker gets their acknowledgements: what the consumers keep of them is made
  // durable here. It must not call back into the transport.
  void SetAcknowledgeGate(std::function<void()> gate);

  // Settings that a caller may change before Start (the constructors set the defaults).
  void SetStartFailRetryCount(int count) { startFailRetryCount_ = count; }
  void SetStartRetryPauseUnit(std::chrono::milliseconds unit) { startRetryPauseUnit_ = unit; }

  // Incoming payloads larger than this are dropped before decoding.
  static constexpr std::size_t kMaxPayloadBytes = 256 * 1024;

 private:
  explicit MqttTransport(const MqttConnectionConfigs& configs);

  friend std::shared_ptr<MqttTransport> NewMqttTransport(const std::string&, const std::string&, const std::string&,
                                                         const std::string&, bool, std::uint8_t, std::uint8_t);
  friend std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs);

  [[nodiscard]] Status publishJson(std::string topic, std::string_view json);
  [[nodiscard]] Status unsubscribeRecorded(const std::string& topic);
  void onConnect(bool sessionPresent);
  // Wakes the renewal task, which then sends what is due.
  void wakeRenewal();
  void renewLoop(const std::stop_token& stop);
  // Sends what is due, after a connection (`sessionPresent` set) what that connection
  // needs; returns when something falls due next (time_point::max(): at the next
  // connection or change).
  std::chrono::steady_clock::time_point renewSubscriptions(const std::stop_token& stop,
                                                           std::optional<bool> sessionPresent);
  // Takes the broker's answer to a request of recorded filters sent on connection number
  // `connection`; false when there was none to take (the request is then sent again
  // later). Caller holds subMutex_.
  bool takeAnswerLocked(const std::vector<std::pair<std::string, int>>& request,
                        const std::vector<std::uint8_t>& grants, std::uint64_t connection);
  void onConnectionLost(const std::string& cause);
  void onMessage(std::string_view topic, std::string_view payload);
  void registerEntry(const std::string& name, std::shared_ptr<MessageCh> channel, MessageConsumer consumer,
                     WhenFull whenFull = WhenFull::Drop);
  void rebuildSnapshotLocked();
  bool isChannelInterested(const detail::Registration& reg, const std::string& topic, const Address& addr,
                           const QuopMessage& msg) const;

  // Messages the session's full outgoing queue refused: each is counted as dropped, and
  // logged at most once per kLinePeriod with the number refused in between.
  class PublishRefusals {
   public:
    static constexpr std::chrono::seconds kLinePeriod{10};
    void Refused(const std::string& topic, const Error& error);

   private:
    std::mutex mutex_;  // guards the members below
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
    std::uint64_t unlogged_ = 0;
  };

  std::unique_ptr<detail::MqttSession> session_;
  Error clientError_;  // why session_ is null
  std::string clientID_;
  ConnectionLostHandler connectionLostHandler_;
  PublishRefusals refusals_;
  std::mutex gateMutex_;  // guards acknowledgeGate_
  std::function<void()> acknowledgeGate_;
  std::uint8_t subQos_;
  std::uint8_t pubQos_;
  int startFailRetryCount_ = 0;  // 0: until connected
  std::chrono::milliseconds startRetryPauseUnit_{std::chrono::seconds(1)};

  const std::string globalTopicPrefix_;

  mutable std::mutex subMutex_;  // guards subs_; serialises subscribe, unsubscribe, renewal
  std::unique_ptr<detail::SubscriptionBook> subs_;
  std::atomic<std::size_t> refusedSubscriptions_{0};  // subs_'s refused count, readable without the wait

  // Registrations. The tables change under channelRegMutex_; delivery reads an immutable
  // snapshot of them and never holds channelRegMutex_.
  mutable std::mutex channelRegMutex_;
  std::map<std::string, std::shared_ptr<detail::Registration>> subChannels_;
  std::map<std::string, QuopFilter> subFilters_;
  std::map<std::string, FilterFunc> subFilterFuncs_;
  std::shared_ptr<const std::vector<std::shared_ptr<detail::Registration>>> snapshot_;

  // A connection or a change of the subscriptions wakes the renewal task.
  std::mutex renewMutex_;  // guards renewPending_, connectPending_ and sessionKept_
  std::condition_variable_any renewSignal_;
  bool renewPending_ = false;
  bool connectPending_ = false;  // a connection came up since the last round
  bool sessionKept_ = true;      // ... and every one since then had the broker's session
  std::atomic<std::uint64_t> connectionNumber_{0};  // of the latest connection
  std::jthread renewer_;
};

// A transport for one broker (no TLS, no global prefix): keep-alive 30 s, ping answer
// within 10 s, writes within 30 s, connect time-out 30 s, reconnection with back-off up
// to 1 min, connection attempts of Start until connected. It does not connect.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos);

// A transport from a configuration record, with TLS when both the key and the
// certificate file names are given (a TLS set-up that fails is logged as "Certificate
// loading error :" and the transport goes on without TLS). It does not connect.
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs);

}  // namespace quop
