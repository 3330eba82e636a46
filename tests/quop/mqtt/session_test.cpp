// The session against a scripted broker on loopback, for what a real broker does not do on
// demand: keep-alive pings answered, late or never; a message larger than the limit; a
// QoS 2 message sent again; topics no broker may send; refusals; connections the broker
// ends right after accepting them; messages left unacknowledged at a drop; and a TLS
// broker whose records arrive in pieces.
#include "quoplib/src/mqtt/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scripted_broker.h"
#include "tests/support/tls_fixture.h"
#include "tests/support/wait.h"

namespace quop::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::MqttPublishPacket;
using testsupport::ScriptedBroker;
using testsupport::LetTimePass;
using testsupport::NothingHappensFor;
using testsupport::WaitUntil;

struct Lost {
  std::string cause;
  Clock::time_point when;
};

// A session and what it saw: the messages delivered and the first lost connection.
struct Client {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> delivered;  // topic, payload
  std::promise<Lost> lost;
  std::unique_ptr<MqttSession> session;

  std::vector<std::pair<std::string, std::string>> Delivered() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

// Connects a session to `uri` (one attempt). `handler` runs for each message on the
// network thread after it is recorded.
std::unique_ptr<Client> connect(const std::string& uri, std::chrono::seconds keepAlive = 30s,
                                std::function<void(std::string_view)> handler = {}) {
  auto client = std::make_unique<Client>();
  SessionSettings settings;
  settings.serverURI = uri;
  settings.clientID = "session-test";
  settings.keepAlive = keepAlive;
  settings.pingTimeout = 1s;
  settings.onMessage = [raw = client.get(), handler](std::string_view topic, std::string_view payload) {
    {
      std::lock_guard lock(raw->mutex);
      raw->delivered.emplace_back(topic, payload);
    }
    if (handler) handler(topic);
  };
  settings.onConnectionLost = [raw = client.get(), reported = false](const std::string& cause) mutable {
    if (!reported) raw->lost.set_value({cause, Clock::now()});
    reported = true;
  };
  auto session = MqttSession::New(std::move(settings));
  EXPECT_TRUE(session);
  if (!session) return nullptr;
  client->session = std::move(*session);
  EXPECT_TRUE(client->session->Start(StartPolicy{.attempts = 1}));
  return client;
}

// ---- keep-alive ----

TEST(MqttSession, AnsweredPingsKeepTheConnection) {
  ScriptedBroker broker({});
  auto client = connect(broker.Uri(), 1s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(WaitUntil([&] { return broker.Pings() >= 3; }, 10s)) << broker.Pings();
  EXPECT_TRUE(client->session->IsConnected());
  EXPECT_EQ(client->lost.get_future().wait_for(0s), std::future_status::timeout);
  client->session->Stop();
}

TEST(MqttSession, AnUnansweredPingEndsTheConnectionAfterThePingTimeOut) {
  ScriptedBroker broker({.answersPings = false});
  const auto connected = Clock::now();
  auto client = connect(broker.Uri(), 3s);
  ASSERT_TRUE(client);
  auto outcome = client->lost.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto [cause, when] = outcome.get();
  EXPECT_EQ(cause, "no answer to the keep-alive ping");
  EXPECT_EQ(broker.Pings(), 1);
  // One keep-alive interval of silence before the ping, then the ping time-out of 1 s,
  // not a second keep-alive interval.
  EXPECT_GE(when - connected, 4s - 100ms);
  EXPECT_LT(when - connected, 5500ms);
  client->session->Stop();
}

TEST(MqttSession, AHandlerThatRunsPastThePingTimeOutDoesNotEndAHealthyConnection) {
  // The ping's answer arrives while the handler of the message before it still runs.
  ScriptedBroker broker({.beforeFirstPingAnswer = MqttPublishPacket("t/slow", "x")});
  auto client = connect(broker.Uri(), 1s, [](std::string_view topic) {
    if (topic == "t/slow") LetTimePass(2500ms);
  });
  ASSERT_TRUE(client);
  EXPECT_TRUE(WaitUntil([&] { return broker.Pings() >= 3; }, 10s)) << broker.Pings();
  EXPECT_EQ(client->Delivered().size(), 1u);
  EXPECT_EQ(client->lost.get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(broker.Connections(), 1);
  client->session->Stop();
}

TEST(MqttSession, PingsGoOutBetweenHandlersWhoseWaitsAddUpPastTheKeepAlive) {
  // Eight messages in one read, each handler waiting 400 ms: 3.2 s of handling against a
  // keep-alive of 1 s, which a broker ends after 1.5 s of silence.
  constexpr std::size_t kMessages = 8;
  std::string burst;  // one write, so that one read takes them all
  for (std::size_t i = 1; i <= kMessages; ++i) {
    burst += MqttPublishPacket("t/" + std::to_string(i), "x", 1, static_cast<std::uint16_t>(i));
  }
  ScriptedBroker broker({.afterConnack = {burst}, .onFirstConnectionOnly = true});
  auto client = connect(broker.Uri(), 1s, [](std::string_view) { LetTimePass(400ms); });
  ASSERT_TRUE(client);
  EXPECT_TRUE(WaitUntil([&] { return client->Delivered().size() >= kMessages; }, 10s));
  ASSERT_EQ(client->Delivered().size(), kMessages);
  ASSERT_TRUE(broker.WaitForReceived("PUBACK 8", 5s));
  // Pings came while the handlers ran, before the acknowledgements of the read.
  const auto received = broker.Received();
  const auto firstAck = std::find(received.begin(), received.end(), "PUBACK 1");
  EXPECT_GE(std::count(received.begin(), firstAck, "PINGREQ"), 2) << ::testing::PrintToString(received);
  EXPECT_EQ(broker.Connections(), 1);
  client->session->Stop();
}

// ---- incoming messages ----

TEST(MqttSession, AMessageOverTheLimitIsSkippedAndAcknowledgedAndTheNextOneArrives) {
  const std::string huge(17 * 1024 * 1024, 'h');
  ScriptedBroker broker({.afterConnack = {MqttPublishPacket("t/big", huge, 1, 5, false, true),
                                          MqttPublishPacket("t/small", "ok", 1, 6)}});
  testsupport::LogCapture log;
  auto client = connect(broker.Uri());
  ASSERT_TRUE(client);
  ASSERT_TRUE(broker.WaitForReceived("PUBACK 6", 20s));
  EXPECT_TRUE(broker.WaitForReceived("PUBACK 5", 1s));
  EXPECT_EQ(client->Delivered(), (std::vector<std::pair<std::string, std::string>>{{"t/small", "ok"}}));
  EXPECT_TRUE(log.Contains("<MqttAd> Message of 17825806 bytes on t/big skipped: larger than 16777216 bytes"));
  EXPECT_TRUE(client->session->IsConnected());
  EXPECT_EQ(broker.Connections(), 1);
  client->session->Stop();
}

TEST(MqttSession, AQoS2MessageIsDeliveredOnceThoughTheBrokerSendsItAgain) {
  ScriptedBroker broker({.afterConnack = {MqttPublishPacket("t/q2", "once", 2, 7),
                                          MqttPublishPacket("t/q2", "once", 2, 7, /*dup=*/true),
                                          testsupport::MqttPubrelPacket(7),
                                          MqttPublishPacket("t/q2", "next", 2, 7)}});
  auto client = connect(broker.Uri());
  ASSERT_TRUE(client);
  ASSERT_TRUE(broker.WaitForReceived("PUBCOMP 7", 10s));
  EXPECT_TRUE(WaitUntil([&] { return client->Delivered().size() >= 2; }, 5s));
  // After the PUBREL the identifier is free for the next message.
  EXPECT_EQ(client->Delivered(),
            (std::vector<std::pair<std::string, std::string>>{{"t/q2", "once"}, {"t/q2", "next"}}));
  // Each of the three PUBLISH packets is answered, the resend too.
  const auto pubrecs = [&] {
    const auto received = broker.Received();
    return std::count(received.begin(), received.end(), "PUBREC 7");
  };
  EXPECT_TRUE(WaitUntil([&] { return pubrecs() >= 3; }, 5s));
  EXPECT_EQ(pubrecs(), 3);
  client->session->Stop();
}

TEST(MqttSession, ATopicNoBrokerMaySendIsAProtocolError) {
  struct Case {
    const char* name;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {"single-level wildcard", "a/+/b"},
      {"multi-level wildcard", "a/#"},
      {"NUL", std::string("a\0b", 3)},
      {"invalid UTF-8", "a/\xC3\x28"},
  };
  for (const auto& c : cases) {
    ScriptedBroker broker({.afterConnack = {MqttPublishPacket(c.topic, "x", 1, 3)}});
    auto client = connect(broker.Uri());
    ASSERT_TRUE(client) << c.name;
    auto outcome = client->lost.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_TRUE(outcome.get().cause.starts_with("protocol error")) << c.name;
    EXPECT_TRUE(client->Delivered().empty()) << c.name;
    client->session->Stop();
  }
}

// ---- outgoing messages ----

TEST(MqttSession, MessagesUnacknowledgedAtADropAreSentAgainMarkedDupAfterTheReconnect) {
  ScriptedBroker broker({.silentFirstPublishes = 3});
  auto client = connect(broker.Uri());
  ASSERT_TRUE(client);
  for (const char* text : {"r1", "r2", "r3"}) ASSERT_TRUE(client->session->Publish("t/reply", text, 1));
  ASSERT_TRUE(broker.WaitForReceived("PUBLISH 3 DUP", 10s));
  ASSERT_TRUE(client->session->Publish("t/reply", "r4", 1));
  ASSERT_TRUE(broker.WaitForReceived("PUBLISH 4", 5s));
  EXPECT_EQ(broker.Received(), (std::vector<std::string>{"PUBLISH 1", "PUBLISH 2", "PUBLISH 3", "PUBLISH 1 DUP",
                                                         "PUBLISH 2 DUP", "PUBLISH 3 DUP", "PUBLISH 4"}));
  client->session->Stop();
}

TEST(MqttSession, AWindowOfMessagesIsOnTheWireAndABoundedQueueWaitsBehindIt) {
  ScriptedBroker broker({.acknowledgesPublishes = false});
  auto client = connect(broker.Uri());
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < MqttSession::kInflightWindow + MqttSession::kMaxWaiting; ++i) {
    ASSERT_TRUE(client->session->Publish("t/q", "x", 1)) << i;
  }
  const auto refused = client->session->Publish("t/q", "x", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "outgoing queue full");
  ASSERT_TRUE(broker.WaitForReceived("PUBLISH " + std::to_string(MqttSession::kInflightWindow), 5s));
  EXPECT_TRUE(NothingHappensFor(300ms, [&] { return broker.Received().size() > MqttSession::kInflightWindow; }));
  EXPECT_EQ(broker.Received().size(), MqttSession::kInflightWindow);
  client->session->Stop();
}

// ---- subscriptions ----

TEST(MqttSession, ASubackAnswersEachFilterAndTheConnectedHandlerHearsWhetherTheBrokerKeptTheSession) {
  for (const int sessionPresentFrom : {0, 1}) {
    ScriptedBroker broker({.sessionPresentFrom = sessionPresentFrom,
                           .subackCode = [](const std::string& filter, int, int, int) -> std::uint8_t {
                             return filter == "t/refused" ? 0x80 : 0;
                           }});
    std::promise<bool> sessionPresent;
    SessionSettings settings;
    settings.serverURI = broker.Uri();
    settings.clientID = "session-test";
    settings.onConnected = [&](bool present) { sessionPresent.set_value(present); };
    auto session = MqttSession::New(std::move(settings));
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->Start(StartPolicy{.attempts = 1}));
    EXPECT_EQ(sessionPresent.get_future().get(), sessionPresentFrom == 1);

    const auto ack = (*session)->Subscribe({{"t/a", 1}, {"t/refused", 1}, {"t/b", 1}}, 5s);
    EXPECT_EQ(ack.state, MqttSession::AckState::Refused);
    EXPECT_EQ(ack.grants, (std::vector<std::uint8_t>{0, 0x80, 0}));
    const auto granted = (*session)->Subscribe({{"t/a", 2}}, 5s);
    EXPECT_EQ(granted.state, MqttSession::AckState::Granted);
    EXPECT_EQ(granted.grants, std::vector<std::uint8_t>{0});
    // A filter no broker may take is not sent.
    EXPECT_EQ((*session)->Subscribe({{"t/#/x", 1}}, 5s).state, MqttSession::AckState::Invalid);
    EXPECT_EQ(broker.Subscribes().size(), 2u);
    (*session)->Stop();
  }
}

// ---- connections ----

TEST(MqttSession, ARefusalIsLoggedWithItsReason) {
  ScriptedBroker broker({.connackCode = 5});
  testsupport::LogCapture log;
  SessionSettings settings;
  settings.serverURI = broker.Uri();
  settings.clientID = "session-test";
  auto session = MqttSession::New(std::move(settings));
  ASSERT_TRUE(session);
  const auto started = (*session)->Start(StartPolicy{.attempts = 1});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "connection refused: not authorised");
  EXPECT_TRUE(log.Contains("<MqttAd> The broker refused the connection: connection refused: not authorised"));
}

TEST(MqttSession, ConnectionsEndedRightAfterTheirAcceptanceAreRetriedLessAndLessOften) {
  ScriptedBroker broker({.closeAfterScript = true});
  auto client = connect(broker.Uri());
  ASSERT_TRUE(client);
  // Pauses of 1, 2 and 4 s: the fourth connection comes after 7 s, not a tenth after 9 s.
  EXPECT_TRUE(NothingHappensFor(6500ms, [&] { return broker.Connections() > 4; }));
  EXPECT_GE(broker.Connections(), 3);
  EXPECT_LE(broker.Connections(), 4);
  client->session->Stop();
}

// ---- TLS ----

// Forwards one client to `target`; from the broker to the client it can pass one byte every
// 10 ms, so that the client sees TLS records arrive in pieces.
class TricklingProxy {
 public:
  explicit TricklingProxy(std::uint16_t target) : target_(target), thread_([this] { serve(); }) {}
  ~TricklingProxy() {
    done_ = true;
    thread_.join();
  }
  TricklingProxy(const TricklingProxy&) = delete;
  TricklingProxy& operator=(const TricklingProxy&) = delete;

  std::string Uri() const { return "ssl://127.0.0.1:" + std::to_string(listener_.Port()); }
  void Trickle() { trickle_ = true; }

 private:
  void serve() {
    pollfd accept{listener_.Fd(), POLLIN, 0};
    while (!done_ && ::poll(&accept, 1, 100) <= 0) {
    }
    if (done_) return;
    const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    testsupport::LoopbackSocket upstream(/*listening=*/false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || ::connect(upstream.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string toClient;
    char buffer[16 * 1024];
    auto lastByte = Clock::now();
    while (!done_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream.Fd(), POLLIN, 0}};
      ::poll(fds, 2, 5);
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        (void)!::write(upstream.Fd(), buffer, static_cast<std::size_t>(got));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const ssize_t got = ::read(upstream.Fd(), buffer, sizeof buffer);
        if (got <= 0) break;
        toClient.append(buffer, static_cast<std::size_t>(got));
      }
      if (toClient.empty()) continue;
      if (!trickle_) {
        (void)!::write(client, toClient.data(), toClient.size());
        toClient.clear();
      } else if (Clock::now() - lastByte >= 10ms) {
        (void)!::write(client, toClient.data(), 1);
        toClient.erase(0, 1);
        lastByte = Clock::now();
      }
    }
    ::close(client);
  }

  const std::uint16_t target_;
  testsupport::LoopbackSocket listener_{/*listening=*/true};
  std::atomic<bool> done_{false};
  std::atomic<bool> trickle_{false};
  std::thread thread_;  // last: it starts once everything it uses is ready
};

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(MqttSession, ARecordArrivingInPiecesOverTlsIsWaitedForNotPolledInALoop) {
  testsupport::TlsBroker tls;
  TricklingProxy proxy(static_cast<std::uint16_t>(tls.broker.Port()));
  SessionSettings settings;
  settings.serverURI = proxy.Uri();
  settings.clientID = "tls-trickle";
  std::atomic<int> delivered{0};
  settings.onMessage = [&](std::string_view, std::string_view) { ++delivered; };
  auto session = MqttSession::New(std::move(settings));
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->ConfigureTls(
      net::TlsOptions{.rootsFile = tls.certs.CaCert(), .certFile = tls.certs.ClientCert(), .keyFile = tls.certs.ClientKey()}));
  ASSERT_TRUE((*session)->Start(StartPolicy{.attempts = 1}));
  ASSERT_EQ((*session)->Subscribe({{"t/slow", 0}}, 5s).state, MqttSession::AckState::Granted);

  // The broker's copy of this message comes back one byte every 10 ms: 20 s for 2 KB.
  proxy.Trickle();
  ASSERT_TRUE((*session)->Publish("t/slow", std::string(2000, 'x'), 0));
  LetTimePass(500ms);
  const double before = processCpuSeconds();
  LetTimePass(3s);  // the window the CPU time is measured over
  const double spent = processCpuSeconds() - before;
  EXPECT_EQ(delivered.load(), 0);
  // The proxy's own polling costs a little; a client that spins takes a whole core.
  EXPECT_LT(spent, 1.0);
  (*session)->Stop();
}

}  // namespace
}  // namespace quop::detail
