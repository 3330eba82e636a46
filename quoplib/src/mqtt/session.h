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
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packets.h"
#include "quop/errors.h"
#include "net/connection.h"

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

  static constexpr std::size_t kInflightWindow = 100;
  static constexpr std::size_t kMaxWaiting = 1000;
  static constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;

  // Outcome of a request. Granted: the broker granted every filter. Refused: it refused
  // at least one (`grants` says which), or the request got no usable answer (no
  // `grants`). Invalid: a filter or QoS the request cannot carry; nothing was sent.
  enum class AckState { Granted, Refused, Invalid, NotConnected, ConnectionLost, TimedOut };
  struct Ack {
    AckState state;
    std::string error;
    // A SUBACK's answer for each filter, in the order asked: the QoS granted, or a
    // refusal (0x80).
    std::vector<std::uint8_t> grants{};
  };
  // Subscribes the topics with their QoS in one request and waits for the broker's answer
  // at most `timeout` (cut short by a lost connection or `stop`). Every filter of a
  // request has the same QoS.
  [[nodiscard]] Ack Subscribe(const std::vector<std::pair<std::string, int>>& topics, std::chrono::milliseconds timeout,
                const std::stop_token& stop = {});
  [[nodiscard]] Ack Unsubscribe(const std::string& topic, std::chrono::milliseconds timeout);

 private:
  struct Pending {
    bool done = false;
    Ack ack{AckState::TimedOut, ""};
  };

  // A QoS 1 or 2 message not yet acknowledged by the broker.
  struct Unacknowledged {
    std::uint16_t id = 0;
    std::string packet;     // the PUBLISH; marked DUP once sent again
    bool released = false;  // QoS 2: PUBREC came and PUBREL went; that is what is resent
  };

  explicit MqttSession(SessionSettings settings);
  void run(const std::stop_token& stop);
  // A failed attempt or a lost connection; returns false when the thread should end.
  bool pauseAfterFailure(const std::stop_token& stop, const Error& error, int& failures);
  // Logs why an attempt failed, once for each change of the cause.
  void reportCause(const Error& error);
  void finishStart(std::optional<Error> outcome);
  void failPending(AckState state, const std::string& error);
  void settle(std::uint16_t packetID, Ack ack);
  [[nodiscard]] Ack await(int packetID, std::chrono::milliseconds timeout, const std::stop_token& stop);
  // Queues a request that the broker answers under its packet identifier (`encode` writes
  // it with the identifier given) and waits for the answer as `await` does.
  [[nodiscard]] Ack request(const std::function<void(std::string& out, std::uint16_t packetID)>& encode,
                            std::chrono::milliseconds timeout, const std::stop_token& stop);

  // Network thread: one connection from its opening to its loss or Stop. Returns the
  // reason it ended; none when Stop ended it.
  [[nodiscard]] std::optional<Error> connectAndServe(const std::stop_token& stop, int& failures);
  [[nodiscard]] Result<net::Connection> open(net::Deadline deadline);
  // Reads and handles what has arrived; errors end the connection.
  [[nodiscard]] Status readAvailable(net::Connection& connection);
  // Sends a keep-alive ping now.
  [[nodiscard]] Status sendPing(net::Connection& connection);
  // Adds the answer a packet needs, if any, to acks_.
  void acknowledge(const mqtt::Incoming& packet);
  [[nodiscard]] Status handle(const mqtt::Incoming& packet);
  // Writes the queued packets and the acknowledgements of the last read.
  [[nodiscard]] Status flush(net::Connection& connection);
  void markUp();
  void markDown();
  // The broker acknowledged the message `packetID` for good (PUBACK, PUBCOMP).
  void completePublish(std::uint16_t packetID);
  // Moves waiting messages onto the wire while the window has room. Caller holds outMutex_.
  void fillWindowLocked();
  void wake();
  void drainWake();
  // A free packet identifier, 0 when all are taken. Caller holds outMutex_.
  std::uint16_t takeIdLocked();
  void releaseId(std::uint16_t packetID);

  const SessionSettings settings_;
  std::string host_;
  int port_ = 1883;
  bool tls_ = false;
  std::optional<net::TlsOptions> tlsOptions_;  // guarded by startMutex_
  int wakeFd_ = -1;                            // eventfd: the outgoing queue has packets, or Stop
  std::atomic<bool> cancel_{false};            // Stop: ends a connect or a write under way

  std::atomic<bool> running_{false};  // the network thread runs
  std::atomic<bool> connected_{false};

  std::mutex startMutex_;  // guards the members down to startDone_
  std::condition_variable startSignal_;
  StartPolicy policy_;
  bool startDone_ = true;
  std::optional<Error> startOutcome_;
  bool stopRequested_ = false;
  std::condition_variable_any pauseSignal_;

  std::mutex outMutex_;    // guards the members down to nextID_
  bool accepting_ = false;  // connected: packets may be queued
  std::string outgoing_;
  std::deque<Unacknowledged> inflight_;  // on the wire (or to be sent again), oldest first
  std::deque<Unacknowledged> waiting_;   // behind the window
  std::size_t waitingBytes_ = 0;
  std::vector<bool> idsInUse_;
  std::uint16_t nextID_ = 1;

  std::mutex pendingMutex_;  // guards pending_; held while a request is queued
  std::condition_variable pendingSignal_;
  std::map<int, Pending> pending_;

  // Network thread only.
  std::vector<char> input_;
  std::size_t inputSize_ = 0;
  bool readAgain_ = false;  // the last read took several packets: read before polling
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
  std::string refusal_;
  std::string lastCause_;          // the failure last logged since the connection was up
  bool endedEstablished_ = false;  // the last failure ended an accepted connection

  std::jthread network_;
};

}  // namespace quop::detail
