// The publisher's connections against real loopback servers: which answers let a
// connection be kept, a kept connection the server dropped, answers cut off, redirects
// to other origins, Cancel, and HTTPS with the trusted roots of the system (SSL_CERT_FILE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quop/batching/compressor.h"
#include "src/uplink/http_publisher.h"
#include "tests/support/gzip.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/tls_fixture.h"

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Each test posts through an HttpPublisher to servers on loopback and then asks the servers what
// arrived, and on which connection. ScriptedServer numbers its connections as it accepts them, so
// a list such as 0, 0, 1 shows that the second request reused the first connection and the third
// needed a new one. Its script advances with each request, not with each connection. HttpsEndpoint
// does the same job over TLS, with the client's port in place of the number.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Answers each request, on whatever connection it comes, with the next step of a script
// (the last step repeats), and records the connection (numbered in order of accept) and
// the head of every request.
class ScriptedServer {
 public:
  // What the server does with the connection after a request: leave it open, close it once the
  // answer is sent, or close it without an answer, as a server does that dropped an idle
  // connection.
  enum class Then { Keep, Close, CloseUnanswered };
  struct Step {
    std::string answer;
    Then then = Then::Keep;
  };
  struct Arrival {
    int connection;
    std::string head;
  };

  explicit ScriptedServer(std::vector<Step> steps, const char* address = "127.0.0.1")
      : steps_(std::move(steps)), listener_(/*listening=*/true, address) {
    // Started in the body, when all members exist, since serve() uses them at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedServer() {
    // The thread must have ended before the sockets are closed, because peers_ is used there
    // without a lock. It notices the stop within about 50 ms, when its poll times out.
    thread_.request_stop();
    thread_.join();
    for (const auto& peer : peers_) ::close(peer.fd);
  }

  std::string Url(const std::string& path = "/up") const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
  }
  int Port() const { return listener_.Port(); }
  std::vector<Arrival> Arrivals() const {
    // A copy is returned under the lock, so the caller can look through it while the server goes
    // on recording.
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<int> Connections() const {
    std::vector<int> numbers;
    for (const auto& arrival : Arrivals()) numbers.push_back(arrival.connection);
    return numbers;
  }

 private:
  struct Peer {
    int fd;
    int number;
    std::string received;
  };

  void serve(std::stop_token stop) {
    int accepted = 0;
    while (!stop.stop_requested()) {
      // Rebuilt each round, with the listener at 0 and peers_[i - 1] at i. The code below depends
      // on this shift by one.
      std::vector<pollfd> entries{{listener_.Fd(), POLLIN, 0}};
      for (const auto& peer : peers_) entries.push_back({peer.fd, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
      if (entries[0].revents != 0) {
        if (const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          // Appended behind the peers that were polled, so the pairing with entries still holds;
          // the newcomer is polled in the next round.
          peers_.push_back({fd, accepted++, {}});
        }
      }
      // From back to front, because erasing a peer moves the ones behind it, which have been dealt
      // with by then.
      for (std::size_t i = entries.size() - 1; i > 0; --i) {
        if (entries[i].revents != 0 && !serveReadable(peers_[i - 1])) {
          ::close(peers_[i - 1].fd);
          peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
    }
  }

  // Reads what came and answers every complete request; false once the peer is done.
  bool serveReadable(Peer& peer) {
    char buffer[8192];
    const ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    peer.received.append(buffer, static_cast<std::size_t>(got));
    // One read can bring part of a request or more than one, so the loop answers as many as are
    // complete and leaves the rest in received.
    for (;;) {
      const auto headEnd = peer.received.find("\r\n\r\n");
      if (headEnd == std::string::npos) return true;
      const auto lengthAt = peer.received.find("Content-Length: ");
      // A match behind the head belongs to the body or to the next request and counts as no
      // length. 16 is the length of "Content-Length: ", and stoul stops at the line end after the
      // digits.
      const std::size_t bodyLength =
          lengthAt == std::string::npos || lengthAt > headEnd ? 0 : std::stoul(peer.received.substr(lengthAt + 16));
      if (peer.received.size() < headEnd + 4 + bodyLength) return true;
      Step step;
      {
        // Recorded before the answer is sent, so a request is in Arrivals() by the time its Post
        // returns. Requests closed without an answer are counted too.
        std::lock_guard lock(mutex_);
        arrivals_.push_back({peer.number, peer.received.substr(0, headEnd + 4)});
        // Past the end the index stays on the last step: with three steps, the fourth request and
        // later ones get index 2. The script therefore needs at least one step.
        step = steps_[std::min(next_++, steps_.size() - 1)];
      }
      peer.received.erase(0, headEnd + 4 + bodyLength);
      if (step.then == Then::CloseUnanswered) return false;
      (void)::send(peer.fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
      if (step.then == Then::Close) return false;
    }
  }

  const std::vector<Step> steps_;
  testsupport::LoopbackSocket listener_;
  std::vector<Peer> peers_;  // the server thread's own
  mutable std::mutex mutex_;  // guards the members below
  std::size_t next_ = 0;
  std::vector<Arrival> arrivals_;
  std::jthread thread_;
};

// Two answers are dropped by the client's own decision: the one that says close, although the
// server leaves it open, and the HTTP/1.0 one without keep-alive.
TEST(HttpPublisherConnectionTest, OnlyFramedKeepAliveAnswersKeepTheConnection) {
  using Then = ScriptedServer::Then;
  ScriptedServer server({
      {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfine\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},  // the server leaves it open
      {kOk},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\nthe body runs until the end", Then::Close},
      {kOk},
  });
  HttpPublisher publisher(5s);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
    EXPECT_TRUE(result) << result.error().Text();
  }
  // Requests 0 and 1 share connection 0, which ends with "Connection: close"; 2 and 3 share 1,
  // until the HTTP/1.0 answer; 4 has 2 to itself, as its body ends with the connection; 5 opens 3.
  EXPECT_THAT(server.Connections(), ElementsAre(0, 0, 1, 1, 2, 3));
}

TEST(HttpPublisherConnectionTest, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  using Then = ScriptedServer::Then;
  ScriptedServer once({{kOk}, {"", Then::CloseUnanswered}, {kOk}});
  HttpPublisher publisher(5s);
  ASSERT_TRUE(publisher.Post(once.Url(), "events", testsupport::Gzip("[1]"), "t"));
  auto replaced = publisher.Post(once.Url(), "events", testsupport::Gzip("[2]"), "t");
  EXPECT_TRUE(replaced) << replaced.error().Text();
  // The second post went out on the kept connection 0, got nothing back and was sent again on 1,
  // where it succeeded.
  EXPECT_THAT(once.Connections(), ElementsAre(0, 0, 1));

  // A new connection that fails is not retried.
  ScriptedServer always({{kOk}, {"", Then::CloseUnanswered}});
  ASSERT_TRUE(publisher.Post(always.Url(), "events", testsupport::Gzip("[1]"), "t"));
  auto failed = publisher.Post(always.Url(), "events", testsupport::Gzip("[2]"), "t");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("empty reply from server"));
  // The last step repeats, so the second attempt on connection 1 is dropped as well. No third
  // arrival follows, and the error is that of the new connection.
  EXPECT_THAT(always.Connections(), ElementsAre(0, 0, 1));
}

// Neither failure is retried, although each leaves the publisher without an answer: three posts
// make three arrivals. The server itself leaves the second connection open, so the third post
// arriving on 2 shows that the publisher gave it up.
TEST(HttpPublisherConnectionTest, CutOffOrBrokenAnswersFailAndTheirConnectionIsNotKept) {
  using Then = ScriptedServer::Then;
  ScriptedServer server({
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", Then::Close},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot-hex\r\n"},  // left open
      {kOk},
  });
  HttpPublisher publisher(5s);
  auto cut = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "Post \"" + server.Url() + "\": connection closed before the answer was complete");
  auto broken = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("malformed answer: bad chunk size"));
  EXPECT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"));
  EXPECT_THAT(server.Connections(), ElementsAre(0, 1, 2));
}

// The script runs on through three posts: the first takes the 303 and the 200, the second the 308,
// and the third the 302, which then repeats.
TEST(HttpPublisherConnectionTest, RedirectsChangeTheMethodAsBeforeAndKeepTheTokenAtHome) {
  testsupport::HttpServerFixture elsewhere;
  ScriptedServer server({
      {"HTTP/1.1 303 See Other\r\nLocation: /seen\r\nContent-Length: 0\r\n\r\n"},
      {kOk},
      {"HTTP/1.1 308 Permanent Redirect\r\nLocation: " + elsewhere.Url("/moved") + "\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"},
  });
  HttpPublisher publisher(5s);
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[1]"), "secret"));
  auto arrivals = server.Arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  // A 303 turns the POST into a GET without a body. The origin is the same, so the token is sent
  // again.
  EXPECT_THAT(arrivals[1].head, StartsWith("GET /seen HTTP/1.1\r\n"));
  EXPECT_THAT(arrivals[1].head, HasSubstr("\r\nAuthorization: Bearer secret\r\n"));
  EXPECT_THAT(arrivals[1].head, ::testing::Not(HasSubstr("Content-Length")));

  // 308 to another origin: the body goes along, the token does not.
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[2]"), "secret"));
  const auto moved = elsewhere.Requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, "[2]");
  EXPECT_EQ(moved[0].Header("authorization"), "");

  // The last step repeats: a redirect loop ends after ten redirects.
  auto loop = publisher.Post(server.Url(), "events", testsupport::Gzip("[3]"), "secret");
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("maximum (10) redirects followed"));
  // Two arrivals from the first post, one from the second, and eleven from the loop: the original
  // request and the ten redirects that were followed.
  EXPECT_EQ(server.Arrivals().size(), 2u + 1u + 11u);
}

// The answer is due after 30 s and the time-out after 60 s, so an end within 5 s can only come
// from Cancel.
TEST(HttpPublisherConnectionTest, CancelEndsARequestInFlightAndRefusesLaterOnes) {
  testsupport::HttpServerFixture server;
  server.SetDelay(30s);
  HttpPublisher publisher(60s);
  quop::Status result;
  std::jthread poster([&] { result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"); });
  // Cancel has to hit a request that is under way, so the test first waits until the server has
  // it.
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  const auto cancelledAt = std::chrono::steady_clock::now();
  publisher.Cancel();
  // Joining also makes result readable here, as the other thread writes it.
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "Post \"" + server.Url() + "\": cancelled");

  // Cancel is lasting: a request begun afterwards fails with the same error.
  auto later = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "Post \"" + server.Url() + "\": cancelled");
}

// An HTTPS endpoint whose certificate the system's roots trust (SSL_CERT_FILE).
class HttpsEndpoint {
 public:
  HttpsEndpoint(const testsupport::TestCertificates& certs, const char* address)
      : server_(certs.ServerCert().c_str(), certs.ServerKey().c_str()) {
    server_.Post("/up", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      ports_.push_back(request.remote_port);
    });
    port_ = server_.bind_to_any_port(address);
    // A constructor cannot use the test assertions, so it throws. The server is invalid if its
    // certificate or key could not be loaded.
    if (!server_.is_valid() || port_ <= 0) throw std::runtime_error("HTTPS endpoint cannot listen");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    if (!testsupport::WaitUntil([this] { return server_.is_running(); }, 10s)) {
      throw std::runtime_error("HTTPS endpoint does not run");
    }
  }
  ~HttpsEndpoint() {
    // listen_after_bind returns only after stop(), so a join before it would not end.
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The client's port for each request, in the same order as Bodies(); equal ports mean the same
  // connection.
  std::vector<int> Ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<int> ports_;
  std::jthread thread_;
};

class ScopedCertFile {
 public:
  // Replaces a value already set. The destructor removes the variable and does not bring an
  // earlier value back.
  explicit ScopedCertFile(const std::string& path) { ::setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~ScopedCertFile() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(HttpPublisherConnectionTest, HttpsPostsToATrustedServerAndRefusesAnotherName) {
  testsupport::TestCertificates certs;
  // Set before the publisher exists, so that its first handshake already finds the test's CA among
  // the roots.
  ScopedCertFile trusted(certs.CaCert());
  HttpsEndpoint endpoint(certs, "127.0.0.1");
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  HttpsEndpoint misnamed(certs, "127.0.0.2");
  HttpPublisher publisher(5s);

  // Both names reach the same server, and each is checked against the certificate as it is written
  // in the URL.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "https://" + host + ":" + std::to_string(endpoint.Port()) + "/up";
    auto result = publisher.Post(url, "events", testsupport::Gzip("[\"" + host + "\"]"), "t");
    EXPECT_TRUE(result) << result.error().Text();
  }
  // The post to localhost lies in between, yet this one goes out on the first connection again:
  // connections are kept apart by host and the earlier one stays open.
  ASSERT_TRUE(publisher.Post("https://127.0.0.1:" + std::to_string(endpoint.Port()) + "/up", "events",
                             testsupport::Gzip("[\"again\"]"), "t"));
  EXPECT_THAT(endpoint.Bodies(), ElementsAre("[\"127.0.0.1\"]", "[\"localhost\"]", "[\"again\"]"));
  const auto ports = endpoint.Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2], ports[0]);  // the kept connection

  // The certificate comes from the same trusted CA, so the name alone is at fault.
  const std::string wrong = "https://127.0.0.2:" + std::to_string(misnamed.Port()) + "/up";
  auto refused = publisher.Post(wrong, "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("Post \"" + wrong + "\": tls handshake with 127.0.0.2:"));
  EXPECT_THAT(refused.error().Text(), HasSubstr("certificate verify failed"));
  // The handshake failed before any part of the request was sent.
  EXPECT_TRUE(misnamed.Bodies().empty());
}

}  // namespace
}  // namespace app
