// The publisher's connections against real loopback servers: which answers let a
// connection be kept, a kept connection the server dropped, answers cut off or whose body
// never ends, redirects to other origins (never from https to http), Cancel, and HTTPS
// with the trusted roots of the system (SSL_CERT_FILE).
#include <gmock/gmock.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quop/batching/compressor.h"
#include "src/uplink/http/http_publisher.h"
#include "src/uplink/retry_policy.h"
#include "tests/support/case_name.h"
#include "tests/support/gzip.h"
#include "tests/support/http_proxy.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/tls_fixture.h"

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The length of zero frames the answer: the client knows at the blank line that nothing follows,
// so under HTTP/1.1 the connection can take another request.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

using ScriptedServer = testsupport::ScriptedHttpServer;

TEST(HttpPublisherConnectionTest, OnlyFramedKeepAliveAnswersKeepTheConnection) {
  using Then = ScriptedServer::Then;
  // One step answers one request, whichever connection it comes in on, so the six steps match the
  // six posts below. The fifth has neither a length nor chunks: only the server's close marks the
  // end of its body.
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
  // The n-th number is the connection on which request n arrived. The chunked answer keeps
  // connection 0, and "Connection: close" gives it up, so the third post opens 1. The HTTP/1.0
  // answer ends 1, the unframed body ends 2, and the last post arrives on 3.
  EXPECT_THAT(server.Connections(), ElementsAre(0, 0, 1, 1, 2, 3));
}

TEST(HttpPublisherConnectionTest, AConnectionIdleForItsKeepTimeIsClosedAndTheNextPostOpensANewOne) {
  // A single step is enough for all three posts, because the last step of a script repeats.
  ScriptedServer server({{kOk}});
  // The second argument is the keep time, set short so that the 400 ms pause below exceeds it by a
  // clear margin.
  HttpPublisher publisher(5s, 300ms);
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[1]"), "t"));
  publisher.CloseIdleConnection();  // not idle long enough: kept
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[2]"), "t"));
  testsupport::LetTimePass(400ms);  // idle past the keep time
  publisher.CloseIdleConnection();
  // The server notices the close on its own side a little later, so the count is polled instead of
  // read once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server.ClosedByClient() == 1; }, 5s));
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[3]"), "t"));
  EXPECT_THAT(server.Connections(), ElementsAre(0, 0, 1));
}

TEST(HttpPublisherConnectionTest, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  using Then = ScriptedServer::Then;
  // The second post goes out on kept connection 0 and is dropped without an answer. The publisher
  // sends it again on a new connection, where the third step answers. Two posts thus make three
  // arrivals: 0, 0, 1.
  ScriptedServer once({{kOk}, {"", Then::CloseUnanswered}, {kOk}});
  HttpPublisher publisher(5s);
  ASSERT_TRUE(publisher.Post(once.Url(), "events", testsupport::Gzip("[1]"), "t"));
  auto replaced = publisher.Post(once.Url(), "events", testsupport::Gzip("[2]"), "t");
  EXPECT_TRUE(replaced) << replaced.error().Text();
  EXPECT_THAT(once.Connections(), ElementsAre(0, 0, 1));

  // A new connection that fails is not retried.
  ScriptedServer always({{kOk}, {"", Then::CloseUnanswered}});
  // The first post must succeed so that there is a kept connection to lose. The drop step then
  // repeats: the second post fails on connection 0, is replaced on 1 and fails there too. A
  // further retry would show up as a fourth arrival.
  ASSERT_TRUE(publisher.Post(always.Url(), "events", testsupport::Gzip("[1]"), "t"));
  auto failed = publisher.Post(always.Url(), "events", testsupport::Gzip("[2]"), "t");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("Empty reply from server"));
  EXPECT_THAT(always.Connections(), ElementsAre(0, 0, 1));
}

TEST(HttpPublisherConnectionTest, AnAnswerCutOffAfterItsHeadCountsByItsStatusAndItsConnectionIsNotKept) {
  using Then = ScriptedServer::Then;
  struct Case {
    std::string answer;
    bool delivered;
    std::string error;  // the start of the error text
  };
  // In the first two cases the head is whole and only the body breaks: 9 of 100 announced bytes,
  // or a chunk size that is not a number. The status then decides, so the same cut counts as
  // delivered after a 200 and as an error after a 500.
  const std::vector<Case> cases = {
      // The endpoint said 200: the batch arrived, whatever became of the rest.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot-hex\r\n", true, ""},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\ncut", false,
       "error response from service . code =  500 Internal Server Error"},
      // Without a whole status line there is no answer.
      {"HTTP/1.1 20", false, "Post \""},
  };
  HttpPublisher publisher(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The second step serves the follow-up post, which has to arrive on connection 1: whatever the
    // verdict on the first answer, its broken connection must not be reused.
    ScriptedServer server({{c.answer, Then::Close}, {kOk}});
    auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
    EXPECT_EQ(result.has_value(), c.delivered);
    if (!result) {
      EXPECT_THAT(result.error().Text(), StartsWith(c.error));
    }
    EXPECT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"));
    EXPECT_THAT(server.Connections(), ElementsAre(0, 1));
  }
}

TEST(HttpPublisherConnectionTest, EveryRedirectRepeatsThePostWithItsBodyAndKeepsTheTokenAtHome) {
  // HTTP clients commonly turn a POST into a GET after 301, 302 or 303. Here that would lose the
  // batch, so these must behave like 307 and 308, which keep the method.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptedServer server({
        {"HTTP/1.1 " + std::to_string(status) + " " + std::string(StandardReason(status)) +
         "\r\nLocation: /seen\r\nContent-Length: 0\r\n\r\n"},
        {kOk},
    });
    HttpPublisher publisher(5s);
    ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[1]"), "secret"));
    const auto arrivals = server.Arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_THAT(arrivals[1].head, StartsWith("POST /seen HTTP/1.1\r\n"));
    EXPECT_THAT(arrivals[1].head, HasSubstr("\r\nAuthorization: Bearer secret\r\n"));
    // The length equals that of the same text compressed again, which shows that the repeated
    // request announces the full body and not an empty one.
    EXPECT_THAT(arrivals[1].head, HasSubstr("\r\nContent-Length: " + std::to_string(testsupport::Gzip("[1]").size())));
  }

  // To another origin the body goes along, the token does not.
  testsupport::HttpServerFixture elsewhere;
  // The first post uses up the 302 and ends at the other server. What remains is a 307 to this
  // same server, which as the last step answers every later request and so forms the loop tested
  // at the end.
  ScriptedServer server({
      {"HTTP/1.1 302 Found\r\nLocation: " + elsewhere.Url("/moved") + "\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"},
  });
  HttpPublisher publisher(5s);
  ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[2]"), "secret"));
  const auto moved = elsewhere.Requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  // The upload was compressed, yet the comparison is with the plain text: the fixture hands out
  // bodies already unpacked.
  EXPECT_EQ(moved[0].body, "[2]");
  EXPECT_EQ(moved[0].Header("authorization"), "");
  EXPECT_EQ(moved[0].Header("msg_type"), "events");

  // The last step repeats: a redirect loop ends after ten redirects, not delivered.
  auto loop = publisher.Post(server.Url(), "events", testsupport::Gzip("[3]"), "secret");
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("maximum (10) redirects followed"));
  // One arrival is from the post that moved elsewhere. The loop adds eleven: the original request
  // and the ten redirects followed. The redirect in the eleventh answer is the one refused.
  EXPECT_EQ(server.Arrivals().size(), 1u + 11u);
}

// Answers every POST with a 200 head and then a body that does not end: sent as fast as
// the client takes it (Endless), a byte every 50 ms (Trickle), or nothing more at all
// (Stalled). One connection at a time; counts the POSTs that arrived.
class NeverEndingBodyServer {
 public:
  enum class Body { Endless, Trickle, Stalled };

  explicit NeverEndingBodyServer(Body body) : body_(body), thread_([this](std::stop_token stop) { serve(stop); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/up"; }
  int Posts() const { return posts_; }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd listening{listener_.Fd(), POLLIN, 0};
      // Waiting in slices of 50 ms instead of blocking in accept lets the loop see a stop request
      // soon, so that destroying the server does not hang.
      if (::poll(&listening, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serveOne(fd, stop);
      ::close(fd);
    }
  }

  // Returns as soon as the client closes, an error occurs or a stop is requested. The descriptor
  // stays the caller's, which closes it after every return.
  void serveOne(int fd, const std::stop_token& stop) {
    std::string request;
    char buffer[4096];
    // Starting from npos makes the loop read at least once. After each read the wanted length is
    // worked out anew from what has arrived, and the loop ends when the request has reached it.
    for (std::size_t wanted = std::string::npos; request.size() < wanted;) {
      pollfd readable{fd, POLLIN, 0};
      if (stop.stop_requested() || ::poll(&readable, 1, 10000) != 1) return;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      wanted = testsupport::HttpRequestLength(request);
    }
    // Counted only after the whole request is in, so a publisher that posts the batch a second
    // time would raise the number to 2.
    if (request.starts_with("POST ")) ++posts_;
    // The promised length of 10^12 bytes is far more than can be sent within the test, so the
    // client never sees the body complete.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
    // With MSG_NOSIGNAL a client that has already closed makes send fail; otherwise SIGPIPE could
    // end the whole test process.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
    const std::string chunk(16384, 'x');
    // Until the client closes (or 60 s, far beyond any bound of the publisher).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      // POLLOUT is asked for only in the Endless case. An idle socket is nearly always writable,
      // so in the other cases it would make poll return at once, and the 50 ms that pace Trickle
      // would be lost.
      pollfd ready{fd, static_cast<short>(POLLRDHUP | (body_ == Body::Endless ? POLLOUT : 0)), 0};
      if (::poll(&ready, 1, 50) < 0 || (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
      // Endless sends whenever there is room, Trickle once per round of the loop, and Stalled not
      // at all: it merely watches for the client's close.
      const bool due = body_ == Body::Endless ? (ready.revents & POLLOUT) != 0 : body_ == Body::Trickle;
      // MSG_DONTWAIT keeps a full socket buffer from blocking the thread. EAGAIN just means trying
      // again in the next round, while any other error ends the connection.
      if (due && ::send(fd, chunk.data(), body_ == Body::Endless ? chunk.size() : 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        return;
      }
    }
  }

  const Body body_;
  testsupport::LoopbackSocket listener_{/*listening=*/true};
  std::atomic<int> posts_ = 0;
  // Declared last on purpose: the thread starts when the members it uses already exist. On
  // destruction it goes first, and jthread requests the stop and joins before the listener is
  // closed.
  std::jthread thread_;
};

struct BodyCase {
  const char* name;
  NeverEndingBodyServer::Body body;
};

class HttpPublisherBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpPublisherBodyTest, A200WhoseBodyDoesNotEndIsADeliveryPostedOnce) {
  NeverEndingBodyServer server(GetParam().body);
  // Long enough to tell two endings apart: the exchange must be over within 30 s / 3 = 10 s, which
  // a publisher that merely waited for its time-out would miss.
  const auto timeout = 30s;
  HttpPublisher publisher(timeout);

  const auto began = std::chrono::steady_clock::now();
  const auto answer = publisher.Exchange(server.Url(), "events", testsupport::Gzip("[1]"), "t");
  const auto took = std::chrono::steady_clock::now() - began;

  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(JudgePost(answer), PostVerdict::Delivered);
  EXPECT_LT(took, timeout / 3) << "the body's bound, not the time-out, ended the exchange";
  EXPECT_EQ(server.Posts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpPublisherBodyTest,
                         ::testing::Values(BodyCase{"Endless", NeverEndingBodyServer::Body::Endless},
                                           BodyCase{"Trickle", NeverEndingBodyServer::Body::Trickle},
                                           BodyCase{"Stalled", NeverEndingBodyServer::Body::Stalled}),
                         testsupport::ByName{});

// Answers with `answer` as soon as a request's head has arrived, without reading its
// body, then waits until the client closes: an endpoint that refuses an upload early.
class EarlyAnswerServer {
 public:
  explicit EarlyAnswerServer(std::string answer)
      : answer_(std::move(answer)), thread_([this](std::stop_token stop) { serveOne(stop); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/up"; }

 private:
  void serveOne(std::stop_token stop) {
    pollfd listening{listener_.Fd(), POLLIN, 0};
    if (::poll(&listening, 1, 10000) != 1) return;
    const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    // Reading byte by byte stops exactly behind the blank line, so no part of the body is taken
    // off the socket.
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    // Waits up to 200 × 50 ms = 10 s for the client to close first. Closing with unread upload
    // data pending would reset the connection, and the reset could destroy the answer before the
    // client reads it.
    for (int waited = 0; waited < 200 && !stop.stop_requested(); ++waited) {
      pollfd hangup{fd, POLLRDHUP, 0};
      if (::poll(&hangup, 1, 50) == 1) break;
    }
    ::close(fd);
  }

  std::string answer_;
  testsupport::LoopbackSocket listener_{/*listening=*/true};
  std::jthread thread_;
};

TEST(HttpPublisherConnectionTest, ARefusalSentWhileTheBodyIsStillGoingOutIsRead) {
  EarlyAnswerServer server("HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // Far more than the socket buffers take: the body is still going out when the answer comes.
  const std::vector<std::uint8_t> body(32 * 1024 * 1024, 0x5a);
  HttpPublisher publisher(10s);

  // The bytes are not real gzip data, which does not matter here because the server never reads
  // the body.
  const auto answer = publisher.Exchange(server.Url(), "events", body, "t");

  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->statusText, "413 Payload Too Large");
  EXPECT_EQ(JudgePost(answer), PostVerdict::Reject);  // the batch goes to rejected/
}

TEST(HttpPublisherConnectionTest, CancelEndsARequestInFlightAndRefusesLaterOnes) {
  testsupport::HttpServerFixture server;
  server.SetDelay(30s);
  // The answer takes 30 s and the time-out 60 s, so a post that ends within the 5 s checked below
  // can only have been ended by Cancel.
  HttpPublisher publisher(60s);
  // Written by the poster thread and read only after join, so it needs no lock.
  quop::Status result;
  std::jthread poster([&] { result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"); });
  // Without this wait Cancel could come before the request is sent, and the test would cover only
  // the refusal of later posts.
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  const auto cancelledAt = std::chrono::steady_clock::now();
  publisher.Cancel();
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "Post \"" + server.Url() + "\": cancelled");

  // Cancel is lasting: the same publisher refuses a new post with the same text, although nothing
  // was in flight.
  auto later = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "Post \"" + server.Url() + "\": cancelled");
}

// An HTTPS endpoint whose certificate the system's roots trust (SSL_CERT_FILE).
class HttpsEndpoint {
 public:
  HttpsEndpoint(const testsupport::TestCertificates& certs, const char* address)
      : server_(certs.ServerCert().c_str(), certs.ServerKey().c_str()) {
    // The handler runs on the server's own threads, hence the mutex. It leaves the response
    // untouched, which httplib sends as a 200. The remote port identifies the client's connection.
    server_.Post("/up", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      ports_.push_back(request.remote_port);
    });
    // Binding comes before the thread starts, so the port is known and connections can queue even
    // before the accept loop runs.
    port_ = server_.bind_to_any_port(address);
    if (!server_.is_valid() || port_ <= 0) throw std::runtime_error("HTTPS endpoint cannot listen");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    if (!testsupport::WaitUntil([this] { return server_.is_running(); }, 10s)) {
      throw std::runtime_error("HTTPS endpoint does not run");
    }
  }
  ~HttpsEndpoint() {
    // stop makes listen_after_bind return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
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

TEST(HttpPublisherConnectionTest, HttpsPostsToATrustedServerAndRefusesAnotherName) {
  testsupport::TestCertificates certs;
  // Set before the publisher exists, so that its trust store is loaded with the test CA in place.
  testsupport::ScopedEnv trusted("SSL_CERT_FILE", certs.CaCert());
  HttpsEndpoint endpoint(certs, "127.0.0.1");
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  HttpsEndpoint misnamed(certs, "127.0.0.2");
  HttpPublisher publisher(5s);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "https://" + host + ":" + std::to_string(endpoint.Port()) + "/up";
    auto result = publisher.Post(url, "events", testsupport::Gzip("[\"" + host + "\"]"), "t");
    EXPECT_TRUE(result) << result.error().Text();
  }
  ASSERT_TRUE(publisher.Post("https://127.0.0.1:" + std::to_string(endpoint.Port()) + "/up", "events",
                             testsupport::Gzip("[\"again\"]"), "t"));
  EXPECT_THAT(endpoint.Bodies(), ElementsAre("[\"127.0.0.1\"]", "[\"localhost\"]", "[\"again\"]"));
  const auto ports = endpoint.Ports();
  ASSERT_EQ(ports.size(), 3u);
  // The post to "localhost" came in between, so the connection to the first host must have
  // survived a post to another one.
  EXPECT_EQ(ports[2], ports[0]);  // the kept connection

  const std::string wrong = "https://127.0.0.2:" + std::to_string(misnamed.Port()) + "/up";
  auto refused = publisher.Post(wrong, "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("Post \"" + wrong + "\": SSL"));
  EXPECT_THAT(refused.error().Text(), HasSubstr("'127.0.0.2'"));
  // The name check fails during the handshake, before any request is sent, so neither the batch
  // nor the token reaches the server.
  EXPECT_TRUE(misnamed.Bodies().empty());
}

// An HTTPS endpoint that answers one request with a 200 whose body runs until the end of
// the connection, and then closes the socket without a TLS close_notify.
class AbruptTlsServer {
 public:
  explicit AbruptTlsServer(const testsupport::TestCertificates& certs) : context_(SSL_CTX_new(TLS_server_method())) {
    if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, certs.ServerCert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, certs.ServerKey().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("abrupt TLS server cannot load its certificate");
    }
    thread_ = std::jthread([this] { serveOne(); });
  }
  ~AbruptTlsServer() {
    // The thread uses the context until it returns, so it has to be joined before the context is
    // freed.
    thread_.join();
    SSL_CTX_free(context_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(listener_.Port()) + "/up"; }

 private:
  void serveOne() {
    pollfd listening{listener_.Fd(), POLLIN, 0};
    if (::poll(&listening, 1, 10000) != 1) return;
    const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Bounds each read at 10 s, so a silent client cannot block SSL_accept or SSL_read, and with
    // them the destructor's join, for good.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      std::size_t wanted = std::string::npos;
      while (request.size() < wanted) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        wanted = testsupport::HttpRequestLength(request);
      }
      // Without a length or chunks, the end of the connection is the end of the body. Lacking
      // close_notify, the client cannot tell a finished body from a cut one, so the 200 has to
      // decide.
      const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nreceived, until the end";
      (void)SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    }
    SSL_free(ssl);  // no SSL_shutdown: the peer sees the TCP end without close_notify
    ::close(fd);
  }

  testsupport::LoopbackSocket listener_{/*listening=*/true};
  SSL_CTX* context_;
  std::jthread thread_;
};

TEST(HttpPublisherConnectionTest, RedirectsFromHttpsLeadToHttpsOnly) {
  testsupport::TestCertificates certs;
  testsupport::ScopedEnv trusted("SSL_CERT_FILE", certs.CaCert());
  testsupport::HttpServerFixture plain;
  testsupport::HttpServerFixture secure(certs);
  testsupport::HttpServerFixture toPlain(certs);
  toPlain.SetStatus(307);
  toPlain.SetAnswerHeader("Location", plain.Url("/up"));
  testsupport::HttpServerFixture toSecure(certs);
  toSecure.SetStatus(308);
  toSecure.SetAnswerHeader("Location", secure.Url("/up"));
  HttpPublisher publisher(5s);
  testsupport::LogCapture logs;

  const auto refused = publisher.Exchange(toPlain.Url("/up"), "events", testsupport::Gzip("[\"clear\"]"), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "Post \"" + toPlain.Url("/up") + "\": redirect from https to http refused: \"" + plain.Url("/up") + "\"");
  // A refused redirect is no answer from the endpoint, so the batch is to be tried again and not
  // rejected.
  EXPECT_EQ(JudgePost(refused), PostVerdict::Retry);
  EXPECT_EQ(toPlain.Requests().size(), 1u);
  EXPECT_TRUE(plain.Requests().empty()) << "the readings never go out in clear";
  // The sender's error line is the one line a try: the publisher adds none.
  for (const auto& line : logs.Lines()) EXPECT_LT(line.level, spdlog::level::info) << line.text;

  auto followed = publisher.Post(toSecure.Url("/up"), "events", testsupport::Gzip("[\"tls\"]"), "t");
  EXPECT_TRUE(followed) << followed.error().Text();
  ASSERT_EQ(secure.Requests().size(), 1u);
  EXPECT_EQ(secure.Requests()[0].body, "[\"tls\"]");
}

TEST(HttpPublisherConnectionTest, A200EndedWithoutTlsCloseNotifyCountsAsReceived) {
  testsupport::TestCertificates certs;
  testsupport::ScopedEnv trusted("SSL_CERT_FILE", certs.CaCert());
  AbruptTlsServer server(certs);
  HttpPublisher publisher(5s);
  auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[1]"), "t");
  EXPECT_TRUE(result) << result.error().Text();
}

TEST(HttpPublisherConnectionTest, ProxiesFromTheEnvironmentCarryPlainAndTlsUploads) {
  testsupport::TestCertificates certs;
  testsupport::ScopedEnv trusted("SSL_CERT_FILE", certs.CaCert());
  HttpsEndpoint tls(certs, "127.0.0.1");
  testsupport::HttpServerFixture plain;
  testsupport::HttpProxy proxy;
  testsupport::ScopedEnv httpProxy("http_proxy", proxy.Url());
  testsupport::ScopedEnv httpsProxy("https_proxy", proxy.Url());
  HttpPublisher publisher(5s);

  const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/up";
  auto viaForward = publisher.Post(plain.Url("/up"), "events", testsupport::Gzip("[\"plain\"]"), "t");
  EXPECT_TRUE(viaForward) << viaForward.error().Text();
  auto viaTunnel = publisher.Post(tlsUrl, "events", testsupport::Gzip("[\"tls\"]"), "t");
  EXPECT_TRUE(viaTunnel) << viaTunnel.error().Text();
  // The plain upload shows the proxy its full URL, while for HTTPS it sees only the host and port
  // of the tunnel; the request itself passes through encrypted.
  EXPECT_THAT(proxy.RequestLines(),
              ElementsAre("POST " + plain.Url("/up") + " HTTP/1.1", "CONNECT 127.0.0.1:" + std::to_string(tls.Port()) + " HTTP/1.1"));
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].body, "[\"plain\"]");
  EXPECT_EQ(plain.Requests()[0].Header("authorization"), "Bearer t");
  EXPECT_THAT(tls.Bodies(), ElementsAre("[\"tls\"]"));

  // Hosts that no_proxy names are reached directly.
  testsupport::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  EXPECT_TRUE(publisher.Post(plain.Url("/up"), "events", testsupport::Gzip("[\"direct\"]"), "t"));
  // Still the two lines from before, while the plain server now has a second request: the post
  // went past the proxy.
  EXPECT_EQ(proxy.RequestLines().size(), 2u);
  EXPECT_EQ(plain.Requests().size(), 2u);
}

}  // namespace
}  // namespace app
