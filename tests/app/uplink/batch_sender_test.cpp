// The sender against a real HTTP endpoint on loopback: retries keep the order, a refusal
// for good sets the batch aside, a refused token is renewed (also one that a header cannot
// carry), a stop leaves the batch in flight in the outbox, a long back-off closes the kept
// connection, and a CONNECT proxy's refusal or reset is no answer of the endpoint.
#include "src/uplink/batch_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quop/batching/compressor.h"
#include "tests/support/gzip.h"
#include "tests/support/http_proxy.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_files.h"
#include "tests/support/tls_fixture.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The bodies as `server` received them, in order.
std::vector<std::string> bodiesOf(const testsupport::HttpServerFixture& server) {
  // Batches are pushed gzipped but compared as plain text, so the bodies the fixture hands back
  // are already unpacked.
  std::vector<std::string> out;
  for (const auto& request : server.Requests()) out.push_back(request.body);
  return out;
}

// Sets `tokens` to a keeper holding `token` (renewed through `fetch`, if any) and starts
// `sender` with short waits, posting the outbox's batches to `url`.
void startSender(std::shared_ptr<HubTokenKeeper>& tokens, std::unique_ptr<BatchSender>& sender,
                 std::shared_ptr<Outbox> outbox, const HttpPublisher& publisher, const std::string& url,
                 HubTokenKeeper::FetchFunc fetch, const std::string& token) {
  tokens = std::make_shared<HubTokenKeeper>(std::move(fetch), nullptr, 10ms, 50ms);
  // Set before the sender starts, so that the first post already carries this token.
  tokens->Set(token);
  sender = std::make_unique<BatchSender>(std::move(outbox), tokens, publisher, url, SenderOptions{10ms, 50ms, 50ms, std::nullopt});
  sender->Start();
}

std::size_t filesIn(const fs::path& folder) {
  // The folder for refused batches need not exist when nothing was refused, and a
  // directory_iterator on a missing folder throws.
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class SenderTest : public ::testing::Test {
 protected:
  // Not part of a SetUp: the tests queue statuses and push batches first, so the sender finds a
  // known outbox and server from its first post on.
  void start(HubTokenKeeper::FetchFunc fetch = {}, const std::string& token = "") {
    startSender(tokens, sender, outbox, publisher, http.Url(), std::move(fetch), token);
  }
  std::vector<std::string> bodies() const { return bodiesOf(http); }

  // Declared first and so removed last, after the sender and the outbox that works in this folder.
  testsupport::TempDir dir{"vz-sender"};
  testsupport::HttpServerFixture http;
  HttpPublisher publisher{5s};
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(dir / "outbox");
  std::shared_ptr<HubTokenKeeper> tokens;
  // Declared last, so the sender is destroyed while the publisher, outbox and token keeper still
  // exist.
  std::unique_ptr<BatchSender> sender;
};

TEST_F(SenderTest, FailuresAreRetriedAndEveryBatchArrivesInOrder) {
  testsupport::LogCapture logs;
  // Each queued status answers one post, and once they are used up the server accepts. The first
  // batch is therefore posted 4 + 1 = 5 times, and "[2]" and "[3]" only follow when it has gone
  // through.
  http.QueueStatuses({500, 503, 429, 408});
  for (const char* text : {"[1]", "[2]", "[3]"}) outbox->Push(testsupport::Gzip(text));
  start();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"[1]", "[1]", "[1]", "[1]", "[1]", "[2]", "[3]"}));
  // The outage speaks at its first failed try and at its end, the tries between at debug.
  std::vector<std::string> errors;
  for (const auto& line : logs.Lines()) {
    if (line.level == spdlog::level::err) errors.push_back(line.text);
  }
  // Exactly one error line is allowed, the one for the 500. The 503, 429 and 408 that follow
  // belong to the same outage.
  EXPECT_THAT(errors, ElementsAre(HasSubstr(
                          "HTTP publish error. Err:error response from service . code =  500 Internal Server Error")));
  // The 408 is in the log although it is missing from the error lines above, so it was written at
  // a lower level.
  EXPECT_TRUE(logs.Contains("HTTP publish error. Err:error response from service . code =  408"));
  EXPECT_EQ(logs.Count("<uplink> The cloud endpoint takes batches again after 4 failed tries"), 1u);
}

TEST_F(SenderTest, ABatchRefusedForGoodIsSetAsideAndTheNextGoesOn) {
  testsupport::LogCapture logs;
  // Unlike the 500, 503, 429 and 408 of the test before, a 404 is not tried again: "[1]" is posted
  // once, leaves the queue and ends up in outbox/rejected, so it cannot block "[2]".
  http.QueueStatuses({404});
  outbox->Push(testsupport::Gzip("[1]"));
  outbox->Push(testsupport::Gzip("[2]"));
  start();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"[1]", "[2]"}));
  EXPECT_TRUE(logs.Contains("HTTP publish error. Err:error response from service . code =  404 Not Found"));
  EXPECT_TRUE(logs.Contains("Batch refused by the endpoint, moved to"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outbox/rejected"), fs::directory_iterator()), 1);
}

TEST_F(SenderTest, ARefusedTokenIsRenewedAndTheRetryCarriesTheNewOne) {
  // Both statuses count as a refused token, and each causes one renewal: "stale" gets the 401,
  // "fresh-1" the 403, and "fresh-2" is accepted. The batch itself stays at the head of the outbox
  // throughout.
  http.QueueStatuses({401, 403});
  outbox->Push(testsupport::Gzip("[1]"));
  std::atomic<int> asked = 0;
  start([&]() -> quop::Result<std::string> { return "fresh-" + std::to_string(++asked); }, "stale");

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer stale");
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer fresh-1");
  EXPECT_EQ(requests[2].Header("authorization"), "Bearer fresh-2");
  for (const auto& request : requests) EXPECT_EQ(request.body, "[1]");
}

TEST_F(SenderTest, ATokenAHeaderCannotCarryIsReplacedAndTheBatchStays) {
  testsupport::LogCapture logs;
  outbox->Push(testsupport::Gzip("[1]"));
  std::atomic<int> asked = 0;
  // The cloud bridge first hands out a token with a trailing line feed.
  tokens = std::make_shared<HubTokenKeeper>(
      [&]() -> quop::Result<std::string> { return ++asked == 1 ? "bad-secret\n" : "good-secret"; }, nullptr, 10ms,
      50ms);
  // The single attempt takes the unusable token before the sender starts, so asked is already 1
  // when the first post is due.
  tokens->FetchFirst({.prepare = {}, .attempts = 1, .pause = 10ms, .failed = {}});
  sender = std::make_unique<BatchSender>(outbox, tokens, publisher, http.Url(), SenderOptions{10ms, 50ms, 50ms, std::nullopt});
  sender->Start();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  const auto requests = http.Requests();
  // One request only: the unusable token was noticed before anything went out to the endpoint.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer good-secret");
  EXPECT_EQ(requests[0].body, "[1]");
  // One call for the first fetch and one for the renewal. More would mean that the good token was
  // not kept.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(filesIn(dir / "outbox/rejected"), 0u);
  EXPECT_EQ(logs.Count("<uplink> The hub token holds a character that a header cannot carry: asking the cloud "
                       "bridge for a new one"),
            1u);
  // Looks for the token without its line feed, so a log line that merely trimmed it would be
  // caught as well.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line.text, Not(HasSubstr("bad-secret")));
}

TEST_F(SenderTest, ADevTokenIsSimplyUsedAgain) {
  http.QueueStatuses({401});
  outbox->Push(testsupport::Gzip("[1]"));
  // Without a fetch function there is nothing to renew from, so the retry after the 401 carries
  // "dev" again and the batch is not set aside.
  start({}, "dev");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer dev");
}

TEST_F(SenderTest, AStopCancelsThePostInFlightAndItsBatchStays) {
  // The answer is held back for 30 s, so the post is still open when the stop comes. Waiting for
  // the request to arrive makes sure it has begun.
  http.SetDelay(30s);
  outbox->Push(testsupport::Gzip("[1]"));
  start();
  ASSERT_TRUE(http.WaitForRequests(1, 10s));

  const auto began = std::chrono::steady_clock::now();
  // Cancel breaks off the open post, then Stop ends the sender. The 5 s limit below shows that
  // neither sat out the 30 s delay.
  publisher.Cancel();
  sender->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(outbox->Waiting(), 1u);
  // A second Outbox on the same folder finds the batch too, so it is on disk and would survive a
  // restart.
  EXPECT_EQ(Outbox(dir / "outbox").Waiting(), 1u);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(SenderIdleTest, ABackOffLongerThanTheKeepTimeClosesTheKeptConnection) {
  testsupport::TempDir dir{"vz-sender-idle"};
  // The first answer leaves the connection open, so if it closes, the client did it. Retry-After
  // and the sender's own waits are both 3 s, against a keep time of 200 ms in the publisher.
  testsupport::ScriptedHttpServer server({{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n"},
                                          {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  const HttpPublisher publisher(5s, 200ms);
  const auto outbox = std::make_shared<Outbox>(dir / "outbox");
  outbox->Push(testsupport::Gzip("[1]"));
  const auto tokens = std::make_shared<HubTokenKeeper>(HubTokenKeeper::FetchFunc{}, nullptr);
  tokens->Set("t");
  BatchSender sender(outbox, tokens, publisher, server.Url(), SenderOptions{3s, 3s, 3s, std::nullopt});
  sender.Start();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Arrivals().size() == 1; }, 10s));
  // The wait after the 503 (at least its Retry-After of 3 s) is far longer than the keep time.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.ClosedByClient() == 1; }, 2s));
  EXPECT_EQ(server.Arrivals().size(), 1u) << "closed during the back-off, before the next try";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  // The numbers are the connections the two requests came in on: the retry opened a second one and
  // did not use the first again.
  EXPECT_THAT(server.Connections(), ElementsAre(0, 1));
}

// The sender posting to an HTTPS endpoint through the CONNECT proxy that https_proxy names.
class SenderThroughProxyTest : public ::testing::Test {
 protected:
  void start(HubTokenKeeper::FetchFunc fetch = {}) {
    startSender(tokens, sender, outbox, publisher, endpoint.Url(), std::move(fetch), "t");
  }
  std::vector<std::string> bodies() const { return bodiesOf(endpoint); }

  testsupport::TempDir dir{"vz-sender-proxy"};
  testsupport::TestCertificates certs;
  // Members are built in this order, so the test CA and the proxy variables are in place before
  // the publisher exists, and they stay until the sender and publisher are gone.
  testsupport::ScopedEnv trusted{"SSL_CERT_FILE", certs.CaCert()};
  testsupport::HttpServerFixture endpoint{certs};
  testsupport::HttpProxy proxy;
  testsupport::ScopedEnv httpsProxy{"https_proxy", proxy.Url()};
  // Emptied so that an exemption in the surrounding environment cannot lead posts to the local
  // endpoint past the proxy.
  testsupport::ScopedEnv noProxy{"no_proxy", ""};
  HttpPublisher publisher{5s};
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(dir / "outbox");
  std::shared_ptr<HubTokenKeeper> tokens;
  std::unique_ptr<BatchSender> sender;
};

TEST_F(SenderThroughProxyTest, AProxyThatWantsCredentialsHoldsBatchesBackAndLosesNone) {
  testsupport::LogCapture logs;
  // The 407 answers the CONNECT, so the endpoint never saw the batch. Treated like the endpoint's
  // 404, it would move batch after batch to outbox/rejected.
  proxy.RefuseConnects(407, "Proxy Authentication Required");
  std::vector<std::string> sent;
  for (int i = 1; i <= 10; ++i) {
    sent.push_back("[" + std::to_string(i) + "]");
    outbox->Push(testsupport::Gzip(sent.back()));
  }
  start();

  // Three CONNECTs show that the sender keeps trying, and all ten batches must still be waiting
  // after that.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy.Connects() >= 3; }, 10s));
  EXPECT_EQ(outbox->Waiting(), 10u);
  EXPECT_EQ(filesIn(dir / "outbox/rejected"), 0u);
  // The proxy opens up while the sender is running, so delivery has to resume without a restart.
  proxy.TunnelConnects();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 20s));
  // Equal lists mean that the ten batches arrived in order, with none missing and none sent twice.
  EXPECT_EQ(bodies(), sent);
  EXPECT_EQ(filesIn(dir / "outbox/rejected"), 0u);
  EXPECT_TRUE(logs.Contains("HTTP publish error. Err:Post \"" + endpoint.Url() +
                            "\": the proxy refused the tunnel: 407 Proxy Authentication Required"));
  EXPECT_FALSE(logs.Contains("Batch refused by the endpoint"));
}

TEST_F(SenderThroughProxyTest, AProxyThatForbidsTheTunnelIsNoRefusedToken) {
  testsupport::LogCapture logs;
  // From the endpoint a 403 means a refused token and triggers a renewal. From the proxy it says
  // nothing about the token, so the fetch function must not be called.
  proxy.RefuseConnects(403, "Forbidden");
  outbox->Push(testsupport::Gzip("[1]"));
  std::atomic<int> asked = 0;
  start([&]() -> quop::Result<std::string> { return "fresh-" + std::to_string(++asked); });

  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy.Connects() >= 3; }, 10s));
  EXPECT_EQ(asked, 0) << "no token renewal for the proxy's 403";
  EXPECT_EQ(outbox->Waiting(), 1u);
  EXPECT_TRUE(endpoint.Requests().empty());
  EXPECT_TRUE(logs.Contains("the proxy refused the tunnel: 403 Forbidden"));
  proxy.TunnelConnects();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  const auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Still the token set at the start, not a "fresh-" one.
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer t");
  EXPECT_EQ(asked, 0);
}

TEST_F(SenderThroughProxyTest, ATunnelResetAfterItWasEstablishedIsNoDelivery) {
  testsupport::LogCapture logs;
  // The proxy accepts the CONNECT and then resets the connection. Its success answer must not be
  // taken for the endpoint's, or the batch would leave the outbox undelivered.
  proxy.ResetTunnels();
  outbox->Push(testsupport::Gzip("[1]"));
  start();

  // A second CONNECT means that the first post was counted as failed and tried again.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return proxy.Connects() >= 2; }, 10s));
  EXPECT_EQ(outbox->Waiting(), 1u);
  EXPECT_TRUE(endpoint.Requests().empty());
  EXPECT_FALSE(logs.Contains("Connection established"));
  // The check ends at the colon and leaves the wording of the reset itself open.
  EXPECT_TRUE(logs.Contains("HTTP publish error. Err:Post \"" + endpoint.Url() + "\": "));
  proxy.TunnelConnects();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  EXPECT_EQ(bodies(), std::vector<std::string>{"[1]"});
}

}  // namespace
}  // namespace app
