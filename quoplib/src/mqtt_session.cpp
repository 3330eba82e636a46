/*
 * Keeps one MQTT 3.1.1 connection up on top of libmosquitto. New parses the broker address and
 * prepares the client; Start launches a network thread that connects, runs the library's loop and
 * reconnects after growing pauses, and sleeps until that thread reports an outcome. Subscribe and
 * Unsubscribe queue a request, leave an entry in pending_ under its message id and sleep in await
 * until a callback on the network thread fills it in. Publish only hands the message to the
 * library. ConfigureTls, when needed, has to come before Start.
 */
#include "mqtt_session.h"

#include <mosquitto.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace quop::detail {
namespace {

constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::minutes(10);
// The longest one pass of the loop may wait for traffic. The connect deadline is looked at between
// passes, so a timeout can be noticed up to a second late.
constexpr int kLoopTimeoutMs = 1000;

// Initialises the client library once for the process.
void initLibrary() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

std::string libraryError(int rc) {
  // This code means that a system call failed and left its cause in errno, so call this before
  // anything else can overwrite errno.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

struct BrokerAddress {
  std::string host;
  int port;
  bool tls;
};

// "tcp://host:port", "mqtt://", "ssl://", "tls://", "mqtts://", "tcps://", or a bare
// "host:port"; an IPv6 host is written in brackets.
[[nodiscard]] Result<BrokerAddress> parseServerURI(const std::string& uri) {
  std::string_view rest(uri);
  bool tls = false;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name == "ssl" || name == "tls" || name == "mqtts" || name == "tcps") {
      tls = true;
    } else if (name != "tcp" && name != "mqtt") {
      return Fail("unsupported broker address scheme: " + std::string(name));
    }
    rest.remove_prefix(scheme + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  // The colons inside brackets belong to the address, so the port is looked for after the closing
  // bracket: "[::1]:1884" gives host ::1 and port 1884.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("bad broker address: " + uri);
    host = rest.substr(1, close - 1);
    if (rest.size() > close + 1 && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Fail("bad broker address: " + uri);
  int number = tls ? 8883 : 1883;
  if (!port.empty()) {
    // The whole text has to be a number in range: "1883x" stops short of the end, and 70000 parses
    // but is too large; both are refused.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) {
      return Fail("bad broker port: " + uri);
    }
  }
  return BrokerAddress{std::string(host), number, tls};
}

}  // namespace

MqttSession::MqttSession(SessionSettings settings) : settings_(std::move(settings)) {}

Result<std::unique_ptr<MqttSession>> MqttSession::New(SessionSettings settings) {
  auto address = parseServerURI(settings.serverURI);
  if (!address) return Fail(address.error());
  initLibrary();
  // The library keeps the raw pointer given to mosquitto_new and hands it to the callbacks, so the
  // session must stay at one address for its whole life.
  std::unique_ptr<MqttSession> session(new MqttSession(std::move(settings)));
  session->host_ = address->host;
  session->port_ = address->port;
  session->tls_ = address->tls;
  const std::string& id = session->settings_.clientID;
  // A null id makes the library invent one, which it allows only with a clean session; otherwise
  // it returns null with EINVAL in errno.
  session->mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), session->settings_.cleanSession, session.get());
  if (session->mosq_ == nullptr) return Fail(std::string("cannot create the MQTT client: ") + std::strerror(errno));
  mosquitto_int_option(session->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Other threads publish and subscribe while the network thread runs the loop.
  mosquitto_threaded_set(session->mosq_, true);
  const auto& s = session->settings_;
  if (!s.username.empty() || !s.password.empty()) {
    mosquitto_username_pw_set(session->mosq_, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str());
  }
  mosquitto_connect_callback_set(session->mosq_, &MqttSession::onConnectCb);
  mosquitto_disconnect_callback_set(session->mosq_, &MqttSession::onDisconnectCb);
  mosquitto_message_callback_set(session->mosq_, &MqttSession::onMessageCb);
  mosquitto_subscribe_callback_set(session->mosq_, &MqttSession::onSubscribeCb);
  mosquitto_unsubscribe_callback_set(session->mosq_, &MqttSession::onUnsubscribeCb);
  return session;
}

MqttSession::~MqttSession() {
  // The network thread uses mosq_, so it has to be joined before the client is destroyed.
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

Status MqttSession::ConfigureTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                                 const std::string& alpn) {
  // The first failing step skips the rest. The library takes a certificate and a key together or
  // neither, and rejects one without the other.
  int rc = mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, certFile.empty() ? nullptr : certFile.c_str(),
                             keyFile.empty() ? nullptr : keyFile.c_str(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1 /* verify the peer */, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  if (rc == MOSQ_ERR_SUCCESS && !alpn.empty()) rc = mosquitto_string_option(mosq_, MOSQ_OPT_TLS_ALPN, alpn.c_str());
  if (rc != MOSQ_ERR_SUCCESS) return Fail("tls: " + libraryError(rc));
  tls_ = true;
  return {};
}

// ---- connection ----

Status MqttSession::Start(const StartPolicy& policy) {
  // Held from the reset of the outcome until the wait, so the thread cannot report before this
  // call is listening. The wait ends when the connection is up, the attempts are used up or Stop
  // is called.
  std::unique_lock lock(startMutex_);
  if (connected_.load()) return {};
  stopRequested_ = false;
  policy_ = policy;
  startDone_ = false;
  startOutcome_.reset();
  if (!running_.load()) {
    // A thread that gave up has ended; it no longer takes this lock.
    if (network_.joinable()) network_.join();
    // Set only after the join: the old thread's last act is to store false here, which would
    // otherwise undo this.
    running_ = true;
    network_ = std::jthread([this](const std::stop_token& stop) {
      run(stop);
      running_ = false;
    });
  }
  startSignal_.wait(lock, [this] { return startDone_; });
  if (startOutcome_) return Fail(*startOutcome_);
  return {};
}

// Records how the current Start ended and wakes it. The first outcome counts: later reconnects
// call this again and find startDone_ set, until another Start resets it.
void MqttSession::finishStart(std::optional<Error> outcome) {
  std::lock_guard lock(startMutex_);
  if (startDone_) return;
  startDone_ = true;
  startOutcome_ = std::move(outcome);
  startSignal_.notify_all();
}

// Ends the network thread and waits for it. Must not be called from a handler, since handlers run
// on that thread and a thread cannot join itself.
void MqttSession::Stop() {
  {
    std::lock_guard lock(startMutex_);
    stopRequested_ = true;
  }
  finishStart(Error("stopped", ErrorCode::Stopped));
  if (!network_.joinable()) return;
  network_.request_stop();
  pauseSignal_.notify_all();
  // Wakes the network thread, which sends the disconnect and ends.
  mosquitto_disconnect(mosq_);
  network_.join();
  network_ = std::jthread();
}

bool MqttSession::pauseAfterFailure(const std::stop_token& stop, const Error& error, int& failures) {
  std::unique_lock lock(startMutex_);
  std::chrono::milliseconds pause;
  const int n = ++failures;
  if (!startDone_) {
    // The first connection of a Start: n*n units after attempt n, up to the ceiling.
    const long units = std::min<long>(static_cast<long>(n) * n, policy_.pauseMax / policy_.pauseUnit);
    // With a unit of 1 s and a ceiling of 60 s, failures 1, 2 and 3 wait 1, 4 and 9 s, and failure
    // 8 would give 64 but waits 60. pauseUnit must not be zero, as the ceiling is divided by it.
    pause = policy_.pauseUnit * units;
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", units);
    // Checked before any waiting: with attempts at 3, the third failure ends the Start at once.
    // Zero sets no limit.
    if (policy_.attempts > 0 && n >= policy_.attempts) {
      // Given up: this thread ends. It says so in the same step as the outcome, so that a
      // Start that follows at once starts a new thread instead of waiting on this one.
      running_ = false;
      startDone_ = true;
      startOutcome_ = error;
      startSignal_.notify_all();
      return false;
    }
  } else {
    // Doubles from 1 s: the fourth failure in a row waits 8 s, the tenth 512 s, and from the
    // eleventh on 1024 s is cut to 600. The cap on the shift keeps it from overflowing.
    pause = std::min<std::chrono::milliseconds>(kReconnectMin * (1L << std::min(n - 1, 10)), kReconnectMax);
    spdlog::debug("<MqttAd> Reconnecting after {} ms :{}", pause.count(), error.Text());
  }
  pauseSignal_.wait_for(lock, stop, pause, [this] { return stopRequested_; });
  return !stop.stop_requested() && !stopRequested_;
}

void MqttSession::run(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "quop-mqtt");
  int failures = 0;
  bool socketOpen = false;
  bool awaitingConnack = false;
  auto connackDeadline = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (!socketOpen) {
      connackSeen_ = false;
      // Otherwise an old refusal would be reported as the cause of a later, unrelated failure.
      refusal_.clear();
      const int rc = mosquitto_connect(mosq_, host_.c_str(), port_, static_cast<int>(settings_.keepAlive.count()));
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!pauseAfterFailure(stop, Error(libraryError(rc)), failures)) return;
        continue;
      }
      socketOpen = true;
      awaitingConnack = true;
      // A successful connect does not yet mean that the broker has accepted; its answer arrives in
      // the loop and has this time limit of its own.
      connackDeadline = std::chrono::steady_clock::now() + settings_.connectTimeout;
    }
    const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
    // onConnectCb has run inside the loop call above. The count starts afresh, so a connection
    // lost later is first retried after 1 s.
    if (awaitingConnack && connected_.load()) {
      awaitingConnack = false;
      failures = 0;
      finishStart(std::nullopt);
    }
    std::optional<Error> failure;
    if (rc != MOSQ_ERR_SUCCESS) {
      failure = Error(!refusal_.empty() ? refusal_ : libraryError(rc));
    } else if (awaitingConnack && std::chrono::steady_clock::now() >= connackDeadline) {
      failure = Error("connect timed out", ErrorCode::TimedOut);
      mosquitto_disconnect(mosq_);
      (void)mosquitto_loop(mosq_, 0, 1);
    }
    if (!failure) continue;
    socketOpen = false;
    awaitingConnack = false;
    if (!pauseAfterFailure(stop, *failure, failures)) return;
  }
  // Stop: say goodbye and let queued packets go out for a short while.
  if (socketOpen) {
    mosquitto_disconnect(mosq_);
    // Ends early when the loop returns an error. Each pass waits at most 50 ms, so the goodbye
    // takes about 300 ms at worst.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (std::chrono::steady_clock::now() < deadline && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  connected_ = false;
  failPending(AckState::NotConnected, "not connected");
}

// ---- handlers (network thread) ----

void MqttSession::onConnectCb(struct mosquitto* /*mosq*/, void* self, int rc) {
  auto* session = static_cast<MqttSession*>(self);
  session->connackSeen_ = true;
  if (rc != 0) {
    session->refusal_ = mosquitto_connack_string(rc);
    return;
  }
  session->connected_ = true;
  try {
    if (session->settings_.onConnected) session->settings_.onConnected();
  } catch (...) {
    spdlog::error("<MqttAd> connection handler failed");
  }
}

void MqttSession::onDisconnectCb(struct mosquitto* /*mosq*/, void* self, int rc) {
  auto* session = static_cast<MqttSession*>(self);
  // The exchange tells a lost connection from an attempt that never came up. With rc 0 the
  // disconnect was asked for. Neither of these two cases reaches the handler.
  const bool wasConnected = session->connected_.exchange(false);
  session->failPending(AckState::ConnectionLost, "connection lost");
  if (!wasConnected || rc == 0) return;
  try {
    if (session->settings_.onConnectionLost) session->settings_.onConnectionLost(libraryError(rc));
  } catch (...) {
    // A handler must not stop the network thread.
  }
}

void MqttSession::onMessageCb(struct mosquitto* /*mosq*/, void* self, const struct mosquitto_message* msg) {
  auto* session = static_cast<MqttSession*>(self);
  if (msg == nullptr || msg->topic == nullptr || !session->settings_.onMessage) return;
  // The view points into the library's message, which is freed after the callback, so a handler
  // has to copy what it keeps.
  const std::string_view payload(static_cast<const char*>(msg->payload),
                                 msg->payload == nullptr ? 0 : static_cast<std::size_t>(msg->payloadlen));
  session->settings_.onMessage(msg->topic, payload);
}

void MqttSession::onSubscribeCb(struct mosquitto* /*mosq*/, void* self, int mid, int count, const int* granted) {
  auto* session = static_cast<MqttSession*>(self);
  Ack ack{AckState::Granted, ""};
  for (int i = 0; i < count; ++i) {
    // The broker answers each topic with QoS 0, 1 or 2, or with 128 for a refusal. One refused
    // topic is enough: grants of 1 and 128 make the whole answer Refused.
    if (granted[i] < 0 || granted[i] > 2) {
      ack = Ack{AckState::Refused, "subscription refused by the broker (code " + std::to_string(granted[i]) + ")"};
    }
  }
  std::lock_guard lock(session->pendingMutex_);
  // No entry means that the caller has given up waiting; the late answer is dropped.
  if (auto it = session->pending_.find(mid); it != session->pending_.end()) {
    it->second.done = true;
    it->second.ack = std::move(ack);
    session->pendingSignal_.notify_all();
  }
}

void MqttSession::onUnsubscribeCb(struct mosquitto* /*mosq*/, void* self, int mid) {
  auto* session = static_cast<MqttSession*>(self);
  std::lock_guard lock(session->pendingMutex_);
  if (auto it = session->pending_.find(mid); it != session->pending_.end()) {
    it->second.done = true;
    // In MQTT 3.1.1 the answer to an unsubscribe carries no result, so its arrival alone counts as
    // success.
    it->second.ack = Ack{AckState::Granted, ""};
    session->pendingSignal_.notify_all();
  }
}

void MqttSession::failPending(AckState state, const std::string& error) {
  std::lock_guard lock(pendingMutex_);
  for (auto& [mid, pending] : pending_) {
    if (pending.done) continue;
    pending.done = true;
    pending.ack = Ack{state, error};
  }
  pendingSignal_.notify_all();
}

// ---- publishing and subscriptions ----

Status MqttSession::Publish(const std::string& topic, std::string_view payload, int qos) {
  if (!connected_.load()) return Fail("not connected", ErrorCode::NotConnected);
  // Success means that the library has taken the message, not that the broker has it. No message
  // id is asked for, so delivery is not followed here.
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail(libraryError(rc), rc == MOSQ_ERR_NO_CONN ? ErrorCode::NotConnected : ErrorCode::Other);
  }
  return {};
}

MqttSession::Ack MqttSession::await(int mid, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  std::unique_lock lock(pendingMutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pending_[mid].done && !stop.stop_requested()) {
    // The wait is cut into slices of at most 100 ms because the stop token does not wake it; the
    // loop looks at the token in between.
    if (pendingSignal_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  // A stop without an answer is reported as TimedOut as well. The entry is removed in either case.
  Ack ack = pending_[mid].done ? pending_[mid].ack : Ack{AckState::TimedOut, "timed out"};
  pending_.erase(mid);
  return ack;
}

MqttSession::Ack MqttSession::Subscribe(const std::vector<std::pair<std::string, int>>& topics,
                                        std::chrono::milliseconds timeout, const std::stop_token& stop) {
  if (topics.empty()) return Ack{AckState::Granted, ""};
  if (!connected_.load()) return Ack{AckState::NotConnected, "not connected"};
  int mid = 0;
  {
    // Held while the request is queued, so that the answer finds its entry.
    std::lock_guard lock(pendingMutex_);
    int rc = MOSQ_ERR_SUCCESS;
    // The library call takes a single QoS for all topics, so mixed ones are refused before
    // anything is sent.
    const bool oneQos = std::all_of(topics.begin(), topics.end(), [&](const auto& t) { return t.second == topics[0].second; });
    if (oneQos) {
      std::vector<char*> names;
      names.reserve(topics.size());
      for (const auto& [topic, qos] : topics) names.push_back(const_cast<char*>(topic.c_str()));
      rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()), names.data(), topics[0].second, 0,
                                        nullptr);
    } else {
      return Ack{AckState::Refused, "topics of different QoS in one request"};
    }
    if (rc == MOSQ_ERR_NO_CONN) return Ack{AckState::NotConnected, libraryError(rc)};
    if (rc != MOSQ_ERR_SUCCESS) return Ack{AckState::Refused, libraryError(rc)};
    pending_[mid] = Pending{};
  }
  return await(mid, timeout, stop);
}

MqttSession::Ack MqttSession::Unsubscribe(const std::string& topic, std::chrono::milliseconds timeout) {
  if (!connected_.load()) return Ack{AckState::NotConnected, "not connected"};
  int mid = 0;
  {
    std::lock_guard lock(pendingMutex_);
    // Same order as in Subscribe: onUnsubscribeCb needs this lock too, so it cannot look for the
    // entry before it exists.
    const int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
    if (rc == MOSQ_ERR_NO_CONN) return Ack{AckState::NotConnected, libraryError(rc)};
    if (rc != MOSQ_ERR_SUCCESS) return Ack{AckState::Refused, libraryError(rc)};
    pending_[mid] = Pending{};
  }
  return await(mid, timeout, {});
}

}  // namespace quop::detail
