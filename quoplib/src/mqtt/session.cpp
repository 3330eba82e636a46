#include "mqtt/session.h"

#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "mqtt/broker_uri.h"
#include "mqtt/packets.h"
#include "quop/utils/topic_check.h"

namespace quop::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::minutes(1);
// A connection that stayed up this long resets the back-off; one that ends sooner (right
// after CONNACK, say) counts as another failure.
constexpr auto kStableConnection = std::chrono::seconds(30);
constexpr auto kGoodbyeTimeout = std::chrono::milliseconds(250);
// While messages stream in, a pause before the next read lets the broker's next ones
// gather, so one read, one buffer write and one acknowledgement take several of them.
// A read that took few packets waits longer: at a steady flow of a few thousand a second
// each message would otherwise cost its own wake-up. Acknowledgements go out before the
// pause, so the broker's window keeps moving; a read of many packets (the window filling
// up) waits only the short pause, so the gather pause never limits a fast flow.
constexpr auto kBurstPause = std::chrono::microseconds(50);
constexpr auto kGatherPause = std::chrono::milliseconds(3);
constexpr std::size_t kFewPackets = 16;
constexpr std::size_t kPacketIDs = 65536;  // for inboundQos2_, by identifier

int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

Status MqttSession::sendAll(net::Connection& connection, std::string_view bytes, net::Deadline deadline) {
  return connection.WriteAll(std::as_bytes(std::span(bytes.data(), bytes.size())), deadline);
}

MqttSession::MqttSession(SessionSettings settings)
    : settings_(std::move(settings)), inboundQos2_(kPacketIDs, false) {}

Result<std::unique_ptr<MqttSession>> MqttSession::New(SessionSettings settings) {
  auto address = mqtt::ParseBrokerUri(settings.serverURI);
  if (!address) return Fail(address.error());
  std::unique_ptr<MqttSession> session(new MqttSession(std::move(settings)));
  session->host_ = address->host;
  session->port_ = address->port;
  session->tls_ = address->tls;
  session->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (session->wakeFd_ < 0) return Fail(std::string("cannot create the MQTT client: ") + std::strerror(errno));
  return session;
}

MqttSession::~MqttSession() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status MqttSession::ConfigureTls(net::TlsOptions options) {
  if (options.alpn.size() > 255) return Fail("tls: ALPN protocol name too long");
  std::lock_guard lock(startMutex_);
  tlsOptions_ = std::move(options);
  tls_ = true;
  return {};
}

// ---- start and stop ----

Status MqttSession::Start(const StartPolicy& policy) {
  std::unique_lock lock(startMutex_);
  if (connected_.load()) return {};
  stopRequested_ = false;
  policy_ = policy;
  startDone_ = false;
  startOutcome_.reset();
  if (!running_.load()) {
    // A thread that gave up has ended; it no longer takes this lock.
    if (network_.joinable()) network_.join();
    running_ = true;
    cancel_ = false;
    network_ = std::jthread([this](const std::stop_token& stop) {
      run(stop);
      running_ = false;
    });
  }
  startSignal_.wait(lock, [this] { return startDone_; });
  if (startOutcome_) return Fail(*startOutcome_);
  return {};
}

void MqttSession::finishStart(std::optional<Error> outcome) {
  std::lock_guard lock(startMutex_);
  if (startDone_) return;
  startDone_ = true;
  startOutcome_ = std::move(outcome);
  startSignal_.notify_all();
}

void MqttSession::Stop() {
  {
    std::lock_guard lock(startMutex_);
    stopRequested_ = true;
  }
  finishStart(Error("stopped", ErrorCode::Stopped));
  if (!network_.joinable()) return;
  cancel_ = true;  // before the stop request: the goodbye clears it again
  network_.request_stop();
  pauseSignal_.notify_all();
  wake();  // the network thread says goodbye and ends
  network_.join();
  network_ = std::jthread();
}

bool MqttSession::pauseAfterFailure(const std::stop_token& stop, const Error& error, int& failures) {
  std::unique_lock lock(startMutex_);
  reportCause(error);
  std::chrono::milliseconds pause;
  const int n = ++failures;
  if (!startDone_) {
    // The first connection of a Start: n*n units after attempt n, up to the ceiling.
    const long units = std::min<long>(static_cast<long>(n) * n, policy_.pauseMax / policy_.pauseUnit);
    pause = policy_.pauseUnit * units;
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", units);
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
    pause = std::min<std::chrono::milliseconds>(kReconnectMin * (1L << std::min(n - 1, 10)), kReconnectMax);
    spdlog::debug("<MqttAd> Reconnecting after {} ms :{}", pause.count(), error.Text());
  }
  pauseSignal_.wait_for(lock, stop, pause, [this] { return stopRequested_; });
  return !stop.stop_requested() && !stopRequested_;
}

void MqttSession::reportCause(const Error& error) {
  if (endedEstablished_) {
    // The loss itself was reported; the attempts that follow start a new account.
    endedEstablished_ = false;
    lastCause_.clear();
    return;
  }
  if (error.Text() == lastCause_) return;
  lastCause_ = error.Text();
  spdlog::warn("<MqttAd> Can't connect to MQTT broker . Error : {}", lastCause_);
}

void MqttSession::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
}

void MqttSession::drainWake() {
  std::uint64_t count = 0;
  (void)!::read(wakeFd_, &count, sizeof(count));
}

// ---- the network thread ----

void MqttSession::run(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "quop-mqtt");
  int failures = 0;
  while (!stop.stop_requested()) {
    const auto ended = connectAndServe(stop, failures);
    if (!ended) break;
    if (!pauseAfterFailure(stop, *ended, failures)) break;
  }
  markDown();
  requests_.FailAll(AckState::NotConnected, "not connected");
}

Result<net::Connection> MqttSession::open(net::Deadline deadline) {
  std::optional<net::TlsOptions> tls;
  {
    std::lock_guard lock(startMutex_);
    // A TLS address without TLS settings trusts the system's roots.
    if (tls_) tls = tlsOptions_.value_or(net::TlsOptions{});
  }
  return net::Connection::Open(host_, static_cast<std::uint16_t>(port_), tls, deadline, &cancel_);
}

std::optional<Error> MqttSession::connectAndServe(const std::stop_token& stop, int& failures) {
  const auto connackDeadline = Clock::now() + settings_.connectTimeout;
  auto opened = open(connackDeadline);
  if (!opened) return opened.error();
  if (auto sent = hello(*opened, connackDeadline); !sent) return sent.error();
  return teardown(*opened, serve(*opened, connackDeadline, stop, failures));
}

Status MqttSession::hello(net::Connection& connection, net::Deadline deadline) {
  inputSize_ = 0;
  skipLeft_ = 0;
  readAgain_ = false;
  acks_.clear();
  connackSeen_ = false;
  pingOutstanding_ = false;
  std::string hello;
  mqtt::EncodeConnect(hello, {settings_.clientID, settings_.username, settings_.password, settings_.cleanSession,
                              static_cast<std::uint16_t>(std::min<long>(settings_.keepAlive.count(), 65535))});
  if (auto sent = sendAll(connection, hello, deadline); !sent) return sent;
  lastSent_ = Clock::now();
  return {};
}

std::optional<Error> MqttSession::serve(net::Connection& connection, net::Deadline connackDeadline,
                                        const std::stop_token& stop, int& failures) {
  while (!stop.stop_requested()) {
    int timeout = -1;
    if (!connackSeen_) {
      if (Clock::now() >= connackDeadline) return Error("connect timed out", ErrorCode::TimedOut);
      timeout = millisecondsUntil(connackDeadline);
    } else if (settings_.keepAlive.count() > 0) {
      auto due = keepAlive(connection);
      if (!due) return due.error();
      if (!*due) continue;
      timeout = **due;
    }
    if (auto exchanged = exchange(connection, timeout, failures); !exchanged) return exchanged.error();
  }
  return std::nullopt;
}

Result<std::optional<int>> MqttSession::keepAlive(net::Connection& connection) {
  const auto keepAlive = std::chrono::duration_cast<Clock::duration>(settings_.keepAlive);
  const auto pingTimeout = std::chrono::duration_cast<Clock::duration>(settings_.pingTimeout);
  const auto now = Clock::now();
  if (pingOutstanding_ && now - pingSent_ >= pingTimeout) {
    // The answer may have arrived while a handler ran: judge on what has been read.
    if (auto read = readAvailable(connection); !read) return Fail(read.error());
    if (pingOutstanding_) return Fail("no answer to the keep-alive ping", ErrorCode::TimedOut);
    return std::nullopt;
  }
  if (!pingOutstanding_ && now - lastSent_ >= keepAlive) {
    if (auto sent = sendPing(connection); !sent) return Fail(sent.error());
  }
  return millisecondsUntil(pingOutstanding_ ? pingSent_ + pingTimeout : lastSent_ + keepAlive);
}

Status MqttSession::exchange(net::Connection& connection, int timeoutMs, int& failures) {
  // While messages come in bursts, the next ones have most likely arrived while the last
  // were handled: the read is tried before any poll.
  bool readable = connection.HasBuffered() || readAgain_;
  if (readAgain_ && !connection.HasBuffered()) {
    std::this_thread::sleep_for(lastReadPackets_ < kFewPackets ? kGatherPause : kBurstPause);
  }
  if (!readable) {
    pollfd fds[2] = {{connection.Fd(), connection.PollEvents(), 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) drainWake();
    readable = ready > 0 && fds[0].revents != 0;
  }
  if (readable) {
    if (auto read = readAvailable(connection); !read) return read;
    if (connackSeen_ && Clock::now() - upSince_ >= kStableConnection) failures = 0;
  }
  return flush(connection);
}

std::optional<Error> MqttSession::teardown(net::Connection& connection, std::optional<Error> failure) {
  const bool wasUp = connected_.load();
  if (!failure) {
    if (wasUp) sayGoodbye(connection);
    markDown();
    return std::nullopt;
  }
  markDown();
  endedEstablished_ = wasUp;
  if (wasUp) {
    requests_.FailAll(AckState::ConnectionLost, "connection lost");
    try {
      if (settings_.onConnectionLost) settings_.onConnectionLost(failure->Text());
    } catch (...) {
      // A handler must not stop the network thread.
    }
  }
  return failure;
}

void MqttSession::sayGoodbye(net::Connection& connection) {
  sending_.clear();
  {
    std::lock_guard lock(outMutex_);
    accepting_ = false;
    sending_.swap(outgoing_);
  }
  mqtt::EncodeDisconnect(sending_);
  cancel_ = false;  // Stop waits for this thread and sets nothing more
  (void)sendAll(connection, sending_, Clock::now() + kGoodbyeTimeout);
}

Status MqttSession::sendPing(net::Connection& connection) {
  std::string ping;
  mqtt::EncodePingreq(ping);
  if (auto sent = sendAll(connection, ping, Clock::now() + settings_.writeTimeout); !sent) return sent;
  lastSent_ = Clock::now();
  // A second ping while the first is unanswered keeps the first one's time for the judgement.
  if (!pingOutstanding_) pingSent_ = lastSent_;
  pingOutstanding_ = true;
  return {};
}

Status MqttSession::flush(net::Connection& connection) {
  sending_.clear();
  {
    std::lock_guard lock(outMutex_);
    sending_.swap(outgoing_);
  }
  if (sending_.empty()) return {};
  if (auto sent = sendAll(connection, sending_, Clock::now() + settings_.writeTimeout); !sent) return sent;
  lastSent_ = Clock::now();
  return {};
}

void MqttSession::markUp() {
  {
    std::lock_guard lock(outMutex_);
    accepting_ = true;
    // What the last connection left unacknowledged goes first, under its identifier.
    window_.Resend(outgoing_);
    fillWindowLocked();
  }
  connected_ = true;
}

void MqttSession::markDown() {
  connected_ = false;
  std::lock_guard lock(outMutex_);
  accepting_ = false;
  outgoing_.clear();
  // Requests die with the connection; messages not yet acknowledged keep their identifiers.
  ids_.ReleaseAll();
  window_.HoldIds();
}

void MqttSession::settle(std::uint16_t packetID, Ack ack) {
  {
    std::lock_guard lock(outMutex_);
    ids_.Release(packetID);
  }
  requests_.Settle(packetID, std::move(ack));
}

// ---- publishing and subscriptions ----

Status MqttSession::Publish(const std::string& topic, std::string_view payload, int qos) {
  if (qos < 0 || qos > 2) return Fail("invalid QoS " + std::to_string(qos));
  if (auto valid = ValidatePublishTopic(topic); !valid) return valid;
  if (payload.size() > mqtt::kMaxRemainingLength - 4 - topic.size()) return Fail("payload too large");
  bool wasEmpty = false;
  {
    std::lock_guard lock(outMutex_);
    if (qos == 0 || !running_.load()) {
      if (!accepting_) return Fail("not connected", ErrorCode::NotConnected);
      wasEmpty = outgoing_.empty();
      mqtt::EncodePublish(outgoing_, topic, payload, qos, 0);
    } else {
      if (auto queued = window_.Queue(topic, payload, qos); !queued) return queued;
      wasEmpty = outgoing_.empty();
      fillWindowLocked();
    }
  }
  // The network thread takes the whole queue at once: only the first packet wakes it.
  if (wasEmpty) wake();
  return {};
}

void MqttSession::fillWindowLocked() {
  if (accepting_) window_.Fill(outgoing_);
}

void MqttSession::completePublish(std::uint16_t packetID) {
  std::lock_guard lock(outMutex_);
  if (window_.Complete(packetID)) fillWindowLocked();
}

MqttSession::Ack MqttSession::Subscribe(const std::vector<std::pair<std::string, int>>& topics,
                                        std::chrono::milliseconds timeout, const std::stop_token& stop) {
  if (topics.empty()) return Ack{AckState::Granted, ""};
  for (const auto& [topic, qos] : topics) {
    if (auto valid = ValidateTopicFilter(topic); !valid) return Ack{AckState::Invalid, valid.error().Text()};
    if (qos < 0 || qos > 2) return Ack{AckState::Invalid, "invalid QoS " + std::to_string(qos)};
    if (qos != topics[0].second) return Ack{AckState::Invalid, "topics of different QoS in one request"};
  }
  auto ack =
      request([&](std::string& out, std::uint16_t id) { mqtt::EncodeSubscribe(out, id, topics); }, timeout, stop);
  const bool answered = ack.state == AckState::Granted || ack.state == AckState::Refused;
  if (answered && ack.grants.size() != topics.size()) {
    return Ack{AckState::Refused, "the broker answered " + std::to_string(ack.grants.size()) + " codes for " +
                                      std::to_string(topics.size()) + " filters"};
  }
  return ack;
}

MqttSession::Ack MqttSession::Unsubscribe(const std::string& topic, std::chrono::milliseconds timeout) {
  if (auto valid = ValidateTopicFilter(topic); !valid) return Ack{AckState::Invalid, valid.error().Text()};
  return request([&](std::string& out, std::uint16_t id) { mqtt::EncodeUnsubscribe(out, id, topic); }, timeout, {});
}

MqttSession::Ack MqttSession::request(const std::function<void(std::string& out, std::uint16_t packetID)>& encode,
                                      std::chrono::milliseconds timeout, const std::stop_token& stop) {
  if (!connected_.load()) return Ack{AckState::NotConnected, "not connected"};
  std::uint16_t id = 0;
  {
    // Held while the request is queued, so that the answer finds its entry.
    auto requestsLock = requests_.Lock();
    bool wasEmpty = false;
    {
      std::lock_guard lock(outMutex_);
      if (!accepting_) return Ack{AckState::NotConnected, "not connected"};
      id = ids_.Take();
      if (id == 0) return Ack{AckState::Refused, "too many requests in flight"};
      wasEmpty = outgoing_.empty();
      encode(outgoing_, id);
    }
    requests_.OpenLocked(id);
    if (wasEmpty) wake();
  }
  return requests_.Await(id, timeout, stop);
}

}  // namespace quop::detail
