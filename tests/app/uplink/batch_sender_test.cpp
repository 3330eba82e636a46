// The sender against a real HTTP endpoint on loopback: retries keep the order, a refusal
// for good sets the batch aside, a refused token is renewed, and a stop leaves the batch in
// flight in the outbox.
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
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SenderTest : public ::testing::Test {
 protected:
  void start(HubTokenKeeper::FetchFunc fetch = {}, const std::string& token = "") {
    tokens = std::make_shared<HubTokenKeeper>(std::move(fetch), nullptr, 10ms, 50ms);
    tokens->Set(token);
    sender = std::make_unique<BatchSender>(outbox, tokens, publisher, http.Url(), SenderOptions{10ms, 50ms, 50ms});
    sender->Start();
  }

  // The bodies as the endpoint received them, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : http.Requests()) out.push_back(request.body);
    return out;
  }

  testsupport::TempDir dir{"vz-sender"};
  testsupport::HttpServerFixture http;
  HttpPublisher publisher{5s};
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(dir / "outbox");
  std::shared_ptr<HubTokenKeeper> tokens;
  std::unique_ptr<BatchSender> sender;
};

TEST_F(SenderTest, FailuresAreRetriedAndEveryBatchArrivesInOrder) {
  testsupport::LogCapture logs;
  http.QueueStatuses({500, 503, 429, 408});
  for (const char* text : {"[1]", "[2]", "[3]"}) outbox->Push(testsupport::Gzip(text));
  start();

  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"[1]", "[1]", "[1]", "[1]", "[1]", "[2]", "[3]"}));
  EXPECT_TRUE(logs.Contains("HTTP publish error. Err:error response from service . code =  500 Internal Server Error"));
}

TEST_F(SenderTest, ABatchRefusedForGoodIsSetAsideAndTheNextGoesOn) {
  testsupport::LogCapture logs;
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

TEST_F(SenderTest, ADevTokenIsSimplyUsedAgain) {
  http.QueueStatuses({401});
  outbox->Push(testsupport::Gzip("[1]"));
  start({}, "dev");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 0; }, 10s));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer dev");
}

TEST_F(SenderTest, AStopCancelsThePostInFlightAndItsBatchStays) {
  http.SetDelay(30s);
  outbox->Push(testsupport::Gzip("[1]"));
  start();
  ASSERT_TRUE(http.WaitForRequests(1, 10s));

  const auto began = std::chrono::steady_clock::now();
  publisher.Cancel();
  sender->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(outbox->Waiting(), 1u);
  EXPECT_EQ(Outbox(dir / "outbox").Waiting(), 1u);
}

}  // namespace
}  // namespace app
