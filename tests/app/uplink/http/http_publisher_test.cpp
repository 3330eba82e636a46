// Uploads against real HTTP servers on loopback: the request as sent, the status
// handling, redirects, time-outs and the requests that must not leave at all.
#include "src/uplink/http/http_publisher.h"
#include "src/uplink/retry_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quop/batching/compressor.h"
#include "tests/support/gzip.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/scripted_http_server.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Serves one connection with a fixed answer and keeps the request's bytes, for what a
// library server would hide: a status line without reason, header bytes as sent.
class RawHttpServer {
 public:
  // The listener is bound and listening before the thread starts, so Url() is valid as soon as the
  // constructor returns; a client that connects before the thread reaches accept waits in the
  // socket's queue.
  explicit RawHttpServer(std::string answer) : answer_(std::move(answer)), thread_([this] { serveOne(); }) {}
  ~RawHttpServer() {
    // Request() may have joined the thread already, hence the check. If no client ever connected,
    // this join waits until the 10 s poll in serveOne gives up.
    if (thread_.joinable()) thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/raw"; }
  // The request as received; complete once the publisher's Post returned.
  std::string Request() {
    // The join is what makes request_ readable without a lock: the server thread has made its last
    // write. Called before a client has connected, this blocks for up to 10 s; called again, it
    // returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  static bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Only 1 means ready. A time-out gives 0 and an error -1, and both end the serving, so a
    // client that stalls costs a test ten seconds instead of hanging it.
    return ::poll(&p, 1, 10000) == 1;
  }

  void serveOne() {
    if (!waitReadable(listener_.Fd())) return;
    const int connection = ::accept(listener_.Fd(), nullptr, nullptr);
    if (connection < 0) return;
    // The largest size_t stands for a length not yet known, so the size check cannot end the loop
    // before the first read. After that the length is worked out anew from all bytes so far, as a
    // request may arrive in several pieces.
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (request_.size() < wanted && waitReadable(connection)) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      // Zero is a peer that closed, a negative count an error. The answer is written all the same,
      // and request_ keeps what came.
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
      wanted = testsupport::HttpRequestLength(request_);
    }
    (void)::write(connection, answer_.data(), answer_.size());
    ::close(connection);
  }

  std::string answer_;
  std::string request_;
  testsupport::LoopbackSocket listener_{/*listening=*/true};
  std::jthread thread_;  // last: it starts once everything it uses is ready
};

// The server records the body unpacked, so it is compared with the plain JSON, while
// Content-Length must give the size of the gzip bytes that were really sent.
TEST(HttpPublisherTest, PostsTheBodyWithItsLengthAndTheFourHeaders) {
  testsupport::HttpServerFixture server;
  HttpPublisher publisher(5s);
  const auto body = testsupport::Gzip(R"([{"type":"evt.meter.report"}])");

  ASSERT_TRUE(publisher.Post(server.Url("/batches"), "events", body, "hub-token-1"));

  const auto requests = server.Requests();
  // An assertion, since the lines below index the first request and must not run on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/batches");
  EXPECT_EQ(requests[0].body, R"([{"type":"evt.meter.report"}])");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_EQ(requests[0].Header("content-encoding"), "gzip");
  EXPECT_EQ(requests[0].Header("msg_type"), "events");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer hub-token-1");
  EXPECT_EQ(requests[0].Header("content-length"), std::to_string(body.size()));
}

// An empty token does not drop the Authorization header: the line is sent with "Bearer" and the
// blank after it. Post is given no idempotency key, so that header has to be missing altogether.
TEST(HttpPublisherTest, HeaderBytesAsSentAndAnEmptyTokenGivesTheBareScheme) {
  RawHttpServer server("HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n");
  HttpPublisher publisher(5s);
  // The capture has to exist before Post, which logs the status line while it runs.
  testsupport::LogCapture logs;

  ASSERT_TRUE(publisher.Post(server.Url(), "site-structure", testsupport::Gzip("{}"), ""));

  const std::string request = server.Request();
  EXPECT_THAT(request, StartsWith("POST /raw HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nMsg_type: site-structure\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nAuthorization: Bearer \r\n"));
  EXPECT_THAT(request, Not(HasSubstr("Idempotency-Key")));
  // The reason phrase is the server's own.
  EXPECT_TRUE(logs.Contains("Cloud endpoint response code = 200 Fine"));
}

// The cases sit on both sides of the border: 299 is still a success, 300 already an error. 299 has
// no reason, so its text ends at the number. A success is seen in the log, a failure in the
// returned error, whose text has two blanks before the code.
TEST(HttpPublisherTest, Only2xxIsSuccessAndTheRestAnErrorWithTheStatusText) {
  struct Case {
    int status;
    bool success;
    std::string text;
  };
  // The reasons are the test server's own ("Multiple Choice").
  const std::vector<Case> cases = {
      {200, true, "Cloud endpoint response code = 200 OK"},
      {204, true, "Cloud endpoint response code = 204 No Content"},
      {299, true, "Cloud endpoint response code = 299"},
      {300, false, "error response from service . code =  300 Multiple Choice"},
      {301, false, "error response from service . code =  301 Moved Permanently"},
      {401, false, "error response from service . code =  401 Unauthorized"},
      {500, false, "error response from service . code =  500 Internal Server Error"},
  };
  testsupport::HttpServerFixture server;
  HttpPublisher publisher(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new capture for each status, so that a line logged for an earlier case cannot satisfy a
    // later one.
    testsupport::LogCapture logs;
    server.SetStatus(c.status);
    const auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
    // A mismatch is reported without ending the loop, so the remaining statuses still run. The
    // check of !result further down keeps error() from being called on a success that was not
    // expected.
    EXPECT_EQ(result.has_value(), c.success);
    if (c.success) {
      EXPECT_TRUE(logs.Contains(c.text));
    } else if (!result) {
      EXPECT_EQ(result.error().Text(), c.text);
    }
  }
}

TEST(HttpPublisherTest, SeveralPostsShareOneConnection) {
  testsupport::HttpServerFixture server;
  HttpPublisher publisher(5s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // A new connection would come from another client port, so four equal ports mean that one
  // connection carried all four requests.
  for (const auto& request : requests) EXPECT_EQ(request.remotePort, requests[0].remotePort);
}

// Exchange hands back any complete answer, so 429 and 503 are values here and not errors as with
// Post. Retry-After is read as seconds, whatever the case of its name or the blanks before the
// value; a date or a negative number gives no wait.
TEST(HttpPublisherTest, ExchangeGivesTheStatusAndTheRetryAfterSeconds) {
  struct Case {
    std::string answer;
    long status;
    std::optional<std::chrono::seconds> retryAfter;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 429 Slow Down\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n", 429, 7s},
      {"HTTP/1.1 503 Busy\r\nretry-after:  120\r\nContent-Length: 0\r\n\r\n", 503, 120s},
      {"HTTP/1.1 429 Slow Down\r\nRetry-After: Wed, 21 Oct 2099 07:28:00 GMT\r\nContent-Length: 0\r\n\r\n", 429,
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, std::nullopt},
      // Cut to a day before it becomes a wait, however large.
      {"HTTP/1.1 503 Busy\r\nRetry-After: 9223372036854775807\r\nContent-Length: 0\r\n\r\n", 503, 24h},
      {"HTTP/1.1 503 Busy\r\nRetry-After: 99999999999999999999999999\r\nContent-Length: 0\r\n\r\n", 503, 24h},
      {"HTTP/1.1 503 Busy\r\nRetry-After: -5\r\nContent-Length: 0\r\n\r\n", 503, std::nullopt},
  };
  HttpPublisher publisher(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // RawHttpServer serves a single connection, so each case needs its own. Its destructor joins
    // the thread before the next case begins.
    RawHttpServer server(c.answer);
    const auto answer = publisher.Exchange(server.Url(), "events", testsupport::Gzip("[]"), "t");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->retryAfter, c.retryAfter);
  }
}

// The text is filled in from the code: 201 becomes "201 Created". A blank after the code with
// nothing behind it counts as no reason too, and since 299 has no standard one, nothing follows
// the number.
TEST(HttpPublisherTest, StatusLineWithoutReasonGetsTheStandardOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n", "Cloud endpoint response code = 201 Created"},
      {"HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n", "Cloud endpoint response code = 299"},
  };
  HttpPublisher publisher(5s);
  for (const auto& [answer, line] : cases) {
    RawHttpServer server(answer);
    testsupport::LogCapture logs;
    EXPECT_TRUE(publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t"));
    EXPECT_TRUE(logs.Contains(line)) << line;
  }
  // The same filling-in holds on the error path, where the text goes into the returned error
  // instead of the log.
  RawHttpServer refusing("HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n");
  const auto result = publisher.Post(refusing.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "error response from service . code =  503 Service Unavailable");
}

// Each control byte becomes four visible characters: ESC is written \x1b, DEL \x7f and the tab
// \x09. Sent on raw, the ESC sequence would change the colour of a terminal that shows the text.
TEST(HttpPublisherTest, ControlCharactersFromTheServerAreEscapedInTheStatusText) {
  RawHttpServer server("HTTP/1.1 500 Bad\x1b[31m red\x7f\tend\r\nContent-Length: 0\r\n\r\n");
  HttpPublisher publisher(5s);
  const auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "error response from service . code =  500 Bad\\x1b[31m red\\x7f\\x09end");
}

// The reason's literal is split after \x9b because a hex escape takes in every hex digit that
// follows, and would swallow the "31" of "31m".
TEST(HttpPublisherTest, C1ControlsAreEscapedAndALongReasonIsCut) {
  // CSI (U+009B) in UTF-8, then a reason of 90 KB.
  const std::string reason = "Busy\xc2\x9b" "31m" + std::string(90000, 'r');
  RawHttpServer server("HTTP/1.1 503 " + reason + "\r\nContent-Length: 0\r\n\r\n");
  HttpPublisher publisher(5s);
  const auto answer = publisher.Exchange(server.Url(), "events", testsupport::Gzip("[]"), "t");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 503);
  EXPECT_THAT(answer->statusText, StartsWith("503 Busy\\xc2\\x9b31mrrr"));
  // The size named is that of the whole reason before escaping and cutting: 4 + 2 + 3 + 90000 =
  // 90009 bytes.
  EXPECT_THAT(answer->statusText, ::testing::EndsWith("r... (" + std::to_string(reason.size()) + " bytes)"));
  // The allowance is 4 for "503 ", the kept bytes, 8 for the two escaped ones and 20 for the tail;
  // "... (90009 bytes)" takes 17 of these.
  EXPECT_LE(answer->statusText.size(), 4 + kMaxReasonBytes + 8 + 20);
}

// The limit counts the reason's raw bytes and is inclusive: exactly kMaxReasonBytes stay whole,
// one more is cut. Only control characters are escaped, so the two bytes of an accented letter
// pass unchanged.
TEST(StatusTextTest, EscapesAndCutsTheReasonAtACharacter) {
  struct Case {
    long code;
    std::string reason;
    std::string text;
  };
  // Exactly at the limit. Without its first letter and with a two-byte character added it is one
  // byte over, and a cut at the limit would split that character; the expected text therefore
  // keeps kMaxReasonBytes - 1 letters.
  const std::string full(kMaxReasonBytes, 'a');
  const std::vector<Case> cases = {
      {200, "", "200 OK"},
      {299, "", "299"},
      {500, "Bad\x1b[31m", "500 Bad\\x1b[31m"},
      {500, "Bad\xc2\x85" "end", "500 Bad\\xc2\\x85end"},
      {500, "caf\xc3\xa9", "500 caf\xc3\xa9"},
      {500, full, "500 " + full},
      {500, full + "b", "500 " + full + "... (" + std::to_string(kMaxReasonBytes + 1) + " bytes)"},
      // The cut would fall inside "\xc3\xa9": it comes before the whole character.
      {500, full.substr(1) + "\xc3\xa9", "500 " + full.substr(1) + "... (" + std::to_string(kMaxReasonBytes + 1) + " bytes)"},
      // ... and before a C1 control, which is never half escaped.
      {500, full.substr(1) + "\xc2\x9b", "500 " + full.substr(1) + "... (" + std::to_string(kMaxReasonBytes + 1) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StatusText(c.code, c.reason), c.text);
  }
}

// A 307 repeats the POST with its body at the new place, and the result is that of the last
// answer, here 202. The relative Location is resolved against the URL that gave it.
TEST(HttpPublisherTest, FollowsRedirectsWithTheBodyAndJudgesTheFinalAnswer) {
  httplib::Server server;
  std::mutex mutex;
  std::vector<std::string> arrived;  // "METHOD path body"
  server.Post("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  server.Post("/new", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a thread of the server, the comparison below on the test's own, so both
    // take the lock.
    std::lock_guard lock(mutex);
    arrived.push_back(req.method + " " + req.path + " " + req.body);
    res.status = 202;
  });
  server.Post("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 301; });
  // Binding apart from listening gives the port to the test before the serving thread exists.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread thread([&] { server.listen_after_bind(); });
  // Declared after the thread and so destroyed before it: stop() makes listen_after_bind return,
  // and only then does the jthread's join end. Without it, a failed assertion would leave the test
  // hanging in that join.
  struct Stopper {
    httplib::Server& server;
    ~Stopper() { server.stop(); }
  } stopper{server};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.is_running(); }, 10s));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  HttpPublisher publisher(5s);
  EXPECT_TRUE(publisher.Post(base + "/old", "events", testsupport::Gzip("[1]"), "t"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrived, std::vector<std::string>{"POST /new [1]"});
  }
  // A redirect without a place to go is the final answer.
  const auto stuck = publisher.Post(base + "/nowhere", "events", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Text(), "error response from service . code =  301 Moved Permanently");
}

// The server holds its answer for 30 s and the publisher waits 300 ms. The upper bound of 10 s
// lies between them: roomy for a slow machine, yet too short for the answer to have come.
TEST(HttpPublisherTest, AnEndpointThatNeverAnswersFailsAfterTheTimeOut) {
  testsupport::HttpServerFixture server;
  server.SetDelay(30s);
  HttpPublisher publisher(300ms);

  const auto began = std::chrono::steady_clock::now();
  const auto result = publisher.Post(server.Url(), "events", testsupport::Gzip("[]"), "t");
  const auto took = std::chrono::steady_clock::now() - began;

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("timed out"));
  // The client's own clock may end the wait a hair before ours says 300 ms.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/upload"; }
  int Port() const { return socket_.Port(); }

 private:
  // Held for the object's whole life, so that no other process can take the port and start to
  // answer on it.
  testsupport::LoopbackSocket socket_{/*listening=*/false};
};

// The start of the error tells how far a request got: "parse" for text that is no URL, "Post" for
// a URL that was read but could not be used. The token with a line break is the one case aimed at
// the running server, so the check at the end rests on it.
TEST(HttpPublisherTest, RequestsThatMustNotLeaveFailWithoutReachingTheServer) {
  testsupport::HttpServerFixture server;
  ClosedPort closed;
  HttpPublisher publisher(2s);
  struct Case {
    std::string url;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "t", "parse \"\""},
      {"not a url", "t", "parse \"not a url\""},
      {"file:///etc/hostname", "t", "Post \"file:///etc/hostname\""},
      {server.Url(), "t\r\nX-Injected: 1", "the hub token holds a character that a header cannot carry"},
      {closed.Url(), "t", "Post \"" + closed.Url() + "\""},
      // Credentials and the query of the URL stay out of the error text.
      {"http://user:pw@127.0.0.1:" + std::to_string(closed.Port()) + "/upload?key=secret", "t",
       "Post \"" + closed.Url() + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = publisher.Post(c.url, "events", testsupport::Gzip("[]"), c.token);
    ASSERT_FALSE(result);
    // Just the start is compared, as what follows can be the system's own wording.
    EXPECT_THAT(result.error().Text(), StartsWith(c.error));
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The error's code steers what happens next: BadCredential makes JudgePost ask for a new token,
// while Other, from a bad kind, leads to a plain retry. Neither request may reach the server.
TEST(HttpPublisherTest, ATokenAHeaderCannotCarryIsARefusedTokenAndNeverLeaves) {
  testsupport::HttpServerFixture server;
  HttpPublisher publisher(2s);
  for (const std::string token : {"secret\n", "secret\r", "sec\x01ret", "secret\x7f"}) {
    // PrintToString shows control characters as escapes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(token));
    const auto answer = publisher.Exchange(server.Url(), "events", testsupport::Gzip("[]"), token);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Code(), quop::ErrorCode::BadCredential);
    // Every token in the list begins with "sec", so this one search shows that no part of its
    // beginning got into the error.
    EXPECT_THAT(answer.error().Text(), Not(HasSubstr("sec")));
    EXPECT_EQ(JudgePost(answer), PostVerdict::NewToken);
  }
  // A kind that a header cannot carry is no token's fault.
  const auto badKind = publisher.Exchange(server.Url(), "ev\nents", testsupport::Gzip("[]"), "t");
  ASSERT_FALSE(badKind);
  EXPECT_EQ(badKind.error().Code(), quop::ErrorCode::Other);
  EXPECT_EQ(JudgePost(badKind), PostVerdict::Retry);
  EXPECT_TRUE(server.Requests().empty());
}

// The key goes out as a quoted string; one that a quoted string cannot carry never leaves.
TEST(HttpPublisherTest, AnIdempotencyKeyGoesOutQuotedAndABadOneNeverLeaves) {
  testsupport::HttpServerFixture server;
  HttpPublisher publisher(2s);
  ASSERT_TRUE(publisher.Exchange(server.Url(), "events", testsupport::Gzip("[]"), "t", "0123abcdef"));
  // The size is asserted first, since the next line indexes the list.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("idempotency-key"), "\"0123abcdef\"");

  // A quote would end the quoted string early, a backslash would escape the character after it, a
  // line break would begin another header, and the last key holds bytes outside ASCII.
  for (const std::string key : {"a\"b", "a\\b", "a\r\nX-Injected: 1", "caf\xc3\xa9"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    const auto answer = publisher.Exchange(server.Url(), "events", testsupport::Gzip("[]"), "t", key);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().Text(), HasSubstr("the idempotency key holds a character"));
  }
  // Still the one request from the good key above.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace app
