// The session's keep-alive against a scripted broker on loopback: a broker that answers
// the pings keeps the connection, one that falls silent loses it after the ping time-out.
#include "quoplib/src/mqtt_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/loopback_socket.h"

namespace quop::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts one client, answers its CONNECT and then either answers every PINGREQ or
// stays silent. Everything the client sends after CONNECT is a ping or the goodbye.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(bool answersPings) : answersPings_(answersPings), thread_([this] { serve(); }) {}
  ~ScriptedBroker() {
    done_ = true;
    thread_.join();
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(listener_.Port()); }
  int Pings() const { return pings_.load(); }

 private:
  // Waits for `fd` to become readable, at most 100 ms at a time, until done_.
  bool readable(int fd) const {
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!readable(listener_.Fd())) return;
    const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buffer[512];
    bool connected = false;
    while (readable(client)) {
      const ssize_t got = ::read(client, buffer, sizeof(buffer));
      if (got <= 0) break;
      if (!connected) {
        connected = true;
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!::write(client, connack, sizeof(connack));
        continue;
      }
      for (ssize_t i = 0; i + 1 < got; i += 2) {
        if (static_cast<unsigned char>(buffer[i]) != 0xC0) continue;
        ++pings_;
        const char pingresp[] = {static_cast<char>(0xD0), 0x00};
        if (answersPings_) (void)!::write(client, pingresp, sizeof(pingresp));
      }
    }
    ::close(client);
  }

  const bool answersPings_;
  testsupport::LoopbackSocket listener_{/*listening=*/true};
  std::atomic<bool> done_{false};
  std::atomic<int> pings_{0};
  std::thread thread_;  // last: it starts once everything it uses is ready
};

struct Lost {
  std::string cause;
  Clock::time_point when;
};

std::unique_ptr<MqttSession> connectedSession(const std::string& uri, std::chrono::seconds keepAlive,
                                              std::promise<Lost>& lost) {
  SessionSettings settings;
  settings.serverURI = uri;
  settings.clientID = "keepalive-test";
  settings.keepAlive = keepAlive;
  settings.pingTimeout = 1s;
  settings.onConnectionLost = [&lost, reported = false](const std::string& cause) mutable {
    if (!reported) lost.set_value({cause, Clock::now()});
    reported = true;
  };
  auto session = MqttSession::New(std::move(settings));
  EXPECT_TRUE(session);
  if (!session) return nullptr;
  EXPECT_TRUE((*session)->Start(StartPolicy{.attempts = 1}));
  return std::move(*session);
}

TEST(MqttSessionKeepAlive, AnsweredPingsKeepTheConnection) {
  ScriptedBroker broker(/*answersPings=*/true);
  std::promise<Lost> lost;
  auto session = connectedSession(broker.Uri(), 1s, lost);
  ASSERT_TRUE(session);
  const auto deadline = Clock::now() + 10s;
  while (broker.Pings() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GE(broker.Pings(), 3);
  EXPECT_TRUE(session->IsConnected());
  EXPECT_EQ(lost.get_future().wait_for(0s), std::future_status::timeout);
  session->Stop();
}

TEST(MqttSessionKeepAlive, AnUnansweredPingEndsTheConnectionAfterThePingTimeOut) {
  ScriptedBroker broker(/*answersPings=*/false);
  std::promise<Lost> lost;
  const auto connected = Clock::now();
  auto session = connectedSession(broker.Uri(), 3s, lost);
  ASSERT_TRUE(session);
  auto outcome = lost.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto [cause, when] = outcome.get();
  EXPECT_EQ(cause, "no answer to the keep-alive ping");
  EXPECT_EQ(broker.Pings(), 1);
  // One keep-alive interval of silence before the ping, then the ping time-out of 1 s,
  // not a second keep-alive interval.
  EXPECT_GE(when - connected, 4s - 100ms);
  EXPECT_LT(when - connected, 5500ms);
  session->Stop();
}

}  // namespace
}  // namespace quop::detail
