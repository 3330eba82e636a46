// MqttSession: one MQTT 3.1.1 connection to a broker, driven by a network thread of its
// own. Internal to MqttTransport.
//
// The network thread connects, reads and writes, and reconnects: the first connection of
// a Start is retried with pauses of n*n pause units (at most the pause ceiling) until it
// succeeds, the attempts run out or Stop is called; a connection that drops later is
// restored with a back-off from 1 s doubling up to 1 min; a connection counts as restored
// for the back-off only once it stayed up 30 s. A refusal is logged at info with its reason. Every other thread may publish,
// subscribe and unsubscribe at any time.
//
// The handlers run on the network thread: OnMessage for each incoming message in arrival
// order (while it runs nothing more is read, which holds back the broker), OnConnected
// after each successful connection (told whether the broker kept a session of this
// client), OnConnectionLost when an established connection
// drops. They must not wait for the network thread (for example on a subscription's
// acknowledgement).
//
// Only the network thread touches the socket. It reads whatever has arrived (up to 64 KiB
// at a time) and hands every complete message of that read to OnMessage straight from its
// read buffer; then it calls BeforeAcknowledge and acknowledges them all in one write.
// Other threads append encoded packets to the outgoing queue and wake it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/packet_ids.h"
#include "mqtt/packets.h"
#include "mqtt/pending_requests.h"
#include "mqtt/publish_window.h"
#include "net/connection.h"
#include "quop/errors.h"

namespace quop::detail {


struct SessionSettings {
  std::string serverURI;
  std::string clientID;
  std::string username;
  std::string password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds pingTimeout{10};     // a keep-alive ping unanswered this long ends the connection
  std::chrono::seconds writeTimeout{30};    // so does a write the broker does not take in this time
  std::chrono::seconds connectTimeout{30};
  std::function<void(std::string_view topic, std::string_view payload)> onMessage;
  // After the messages of one read were handled, before their acknowledgements leave.
  std::function<void()> beforeAcknowledge;
  // `sessionPresent`: the broker kept a session of this client, with its subscriptions.
  std::function<void(bool sessionPresent)> onConnected;
  std::function<void(const std::string& cause)> onConnectionLost;
};

struct StartPolicy {
  int attempts = 0;  // 0: until connected or stopped
  std::chrono::milliseconds pauseUnit{std::chrono::seconds(1)};
  std::chrono::milliseconds pauseMax{std::chrono::minutes(1)};
};

class MqttSession {
 public:
  // Errors: an unusable broker address.
  [[nodiscard]] static Result<std::unique_ptr<MqttSession>> New(SessionSettings settings);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  // TLS for every later connection: trusted roots, client key pair, ALPN protocol (empty:
  // none). The broker's certificate and host name are verified. Errors: an ALPN name
  // longer than 255 bytes.
  [[nodiscard]] Status ConfigureTls(net::TlsOptions options);

  // Starts the network thread (when not running) and waits until connected. Errors: the
  // last attempt's error when the attempts ran out, "stopped" when Stop came first.
  [[nodiscard]] Status Start(const StartPolicy& policy);
  // Disconnects (queued packets get up to 250 ms) and ends the network thread.
  void Stop();
  bool IsConnected() const { return connected_.load(); }
  const std::string& ClientID() const { return settings_.clientID; }

  // Queues a message for sending; never waits for the broker. A QoS 1 or 2 message is kept
  // until the broker acknowledges it: at most kInflightWindow are on the wire at a time,
  // up to kMaxWaiting (and kMaxWaitingBytes) wait behind them, also while the connection
  // is being restored, and those unacknowledged when a connection drops are sent again,
  // marked DUP, after the next CONNACK. Errors: not connected (QoS 0 while disconnected,
  // any QoS before Start), "outgoing queue full", a topic, payload or QoS the protocol
  // cannot carry.
  [[nodiscard]] Status Publish(const std::string& topic, std::string_view payload, int qos);

  static constexpr std::size_t kInflightWindow = PublishWindow::kInflight;
  static constexpr std::size_t kMaxWaiting = PublishWindow::kMaxWaiting;
  static constexpr std::size_t kMaxWaitingBytes = PublishWindow::kMaxWaitingBytes;

  // Outcome of a request (see RequestAck).
  using AckState = RequestState;
  using Ack = RequestAck;
  // Subscribes the topics with their QoS in one request and waits for the broker's answer
  // at most `timeout` (cut short by a lost connection or `stop`). Every filter of a
  // request has the same QoS.
  [[nodiscard]] Ack Subscribe(const std::vector<std::pair<std::string, int>>& topics, std::chrono::milliseconds timeout,
                const std::stop_token& stop = {});
  [[nodiscard]] Ack Unsubscribe(const std::string& topic, std::chrono::milliseconds timeout);

 private:
  // Where a read ends: the bytes its complete packets (and skipped parts) used, and the
  // size of a packet still incomplete (0: none).
  struct Cut {
    std::size_t used = 0;
    std::size_t wanted = 0;
  };

  explicit MqttSession(SessionSettings settings);
  void run(const std::stop_token& stop);
  // A failed attempt or a lost connection; returns false when the thread should end.
  bool pauseAfterFailure(const std::stop_token& stop, const Error& error, int& failures);
  // Logs why an attempt failed, once for each change of the cause.
  void reportCause(const Error& error);
  void finishStart(std::optional<Error> outcome);
  // The broker answered the request `packetID`: its identifier is free again.
  void settle(std::uint16_t packetID, Ack ack);
  // Queues a request that the broker answers under its packet identifier (`encode` writes
  // it with the identifier given) and waits for the answer as PendingRequests::Await does.
  [[nodiscard]] Ack request(const std::function<void(std::string& out, std::uint16_t packetID)>& encode,
                            std::chrono::milliseconds timeout, const std::stop_token& stop);

  // Network thread: one connection from its opening to its loss or Stop, in four steps:
  // open, hello (CONNECT), serve, teardown. Returns the reason it ended; none when Stop
  // ended it.
  [[nodiscard]] std::optional<Error> connectAndServe(const std::stop_token& stop, int& failures);
  [[nodiscard]] Result<net::Connection> open(net::Deadline deadline);
  // Clears what the last connection left of the reading state and sends CONNECT.
  [[nodiscard]] Status hello(net::Connection& connection, net::Deadline deadline);
  // Waits, reads and writes until the connection fails (its error) or `stop` (none).
  [[nodiscard]] std::optional<Error> serve(net::Connection& connection, net::Deadline connackDeadline,
                                           const std::stop_token& stop, int& failures);
  // Pings when the connection has been quiet for the keep-alive and judges an unanswered
  // ping. Returns how long the next poll may wait (ms), none when the ping's answer was
  // just read (the loop looks again), or the error that ends the connection.
  [[nodiscard]] Result<std::optional<int>> keepAlive(net::Connection& connection);
  // One turn of the loop: waits up to `timeoutMs` for the broker or a wake-up, reads what
  // has arrived and writes what is queued.
  [[nodiscard]] Status exchange(net::Connection& connection, int timeoutMs, int& failures);
  // After the loop: the goodbye on Stop, or the report of a lost connection.
  [[nodiscard]] std::optional<Error> teardown(net::Connection& connection, std::optional<Error> failure);
  // Stop on an accepted connection: what is queued gets a short while, then DISCONNECT.
  void sayGoodbye(net::Connection& connection);

  // Writes all of `bytes` by the deadline.
  [[nodiscard]] static Status sendAll(net::Connection& connection, std::string_view bytes, net::Deadline deadline);

  // The incoming half (session_incoming.cpp).
  // Reads and handles what has arrived; errors end the connection.
  [[nodiscard]] Status readAvailable(net::Connection& connection);
  // Decodes the complete packets of input_ into batch_ and acknowledges them into acks_.
  [[nodiscard]] Result<Cut> cutPackets();
  // A message larger than kept at `at`: logged, acknowledged, and its bytes skipped.
  [[nodiscard]] Status skipTooLarge(const mqtt::Decoded& decoded, std::size_t& at);
  // Hands batch_ on, then writes its acknowledgements in one write.
  [[nodiscard]] Status deliverBatch(net::Connection& connection);
  // Moves the incomplete rest of input_ to its front and sizes the buffer for it.
  void keepRest(const Cut& cut);
  // Adds the answer a packet needs, if any, to acks_.
  void acknowledge(const mqtt::Incoming& packet);
  [[nodiscard]] Status handle(const mqtt::Incoming& packet);
  [[nodiscard]] Status onConnack(const mqtt::Incoming& packet);
  [[nodiscard]] Status onPublish(const mqtt::Incoming& packet);
  // Sends a keep-alive ping now.
  [[nodiscard]] Status sendPing(net::Connection& connection);
  // Writes the queued packets.
  [[nodiscard]] Status flush(net::Connection& connection);
  void markUp();
  void markDown();
  // The broker acknowledged the message `packetID` for good (PUBACK, PUBCOMP).
  void completePublish(std::uint16_t packetID);
  // Moves waiting messages onto the wire while accepting. Caller holds outMutex_.
  void fillWindowLocked();
  void wake();
  void drainWake();

  const SessionSettings settings_;
  // Set by New; tls_ also by ConfigureTls, under startMutex_.
  std::string host_;
  int port_ = 1883;
  bool tls_ = false;
  int wakeFd_ = -1;                  // eventfd: the outgoing queue has packets, or Stop
  std::atomic<bool> cancel_{false};  // Stop: ends a connect or a write under way

  std::atomic<bool> running_{false};  // the network thread runs
  std::atomic<bool> connected_{false};

  // startMutex_ guards tls_, tlsOptions_ and the Start/Stop hand-over below.
  std::mutex startMutex_;
  std::optional<net::TlsOptions> tlsOptions_;
  std::condition_variable startSignal_;
  StartPolicy policy_;
  bool startDone_ = true;
  std::optional<Error> startOutcome_;
  bool stopRequested_ = false;
  std::condition_variable_any pauseSignal_;

  // outMutex_ guards what leaves next: accepting_, outgoing_, the packet identifiers and
  // the publish window. Taken after requests_'s lock, never before it.
  std::mutex outMutex_;
  bool accepting_ = false;  // connected: packets may be queued
  std::string outgoing_;
  PacketIds ids_;  // of messages and requests alike
  PublishWindow window_{ids_};

  PendingRequests requests_;  // locks itself

  // Network thread only.
  std::vector<char> input_;
  std::size_t inputSize_ = 0;
  bool readAgain_ = false;  // the last read took packets: read again, after a pause, before polling
  std::size_t lastReadPackets_ = 0;
  std::size_t skipLeft_ = 0;  // bytes still to come of a message too large to keep
  std::vector<bool> inboundQos2_;  // QoS 2 identifiers delivered, waiting for their PUBREL
  std::chrono::steady_clock::time_point upSince_;  // the last CONNACK that accepted us
  std::vector<mqtt::Incoming> batch_;  // the packets of one read, pointing into input_
  std::string acks_;                   // their acknowledgements, sent in one write
  std::string sending_;  // the queue taken for writing
  std::chrono::steady_clock::time_point lastSent_;
  bool pingOutstanding_ = false;
  std::chrono::steady_clock::time_point pingSent_;
  bool connackSeen_ = false;
  std::string lastCause_;          // the failure last logged since the connection was up
  bool endedEstablished_ = false;  // the last failure ended an accepted connection

  std::jthread network_;
};

}  // namespace quop::detail
