#include "src/uplink/retry_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(JudgePost, SortsEveryOutcome) {
  struct Case {
    long status;  // 0: no answer at all
    PostVerdict verdict;
  };
  const std::vector<Case> cases = {
      {0, PostVerdict::Retry},          {200, PostVerdict::Delivered}, {204, PostVerdict::Delivered},
      {299, PostVerdict::Delivered},    {300, PostVerdict::Retry},     {301, PostVerdict::Retry},
      {400, PostVerdict::Reject},       {401, PostVerdict::NewToken},  {403, PostVerdict::NewToken},
      {404, PostVerdict::Reject},       {407, PostVerdict::Retry},       {408, PostVerdict::Retry},     {413, PostVerdict::Reject},
      {429, PostVerdict::Retry},        {499, PostVerdict::Reject},    {500, PostVerdict::Retry},
      {503, PostVerdict::Retry},        {599, PostVerdict::Retry},
  };
  for (const auto& c : cases) {
    const quop::Result<HttpAnswer> outcome =
        c.status == 0 ? quop::Result<HttpAnswer>(quop::Fail("Post \"http://x/\": Connection refused"))
                      : quop::Result<HttpAnswer>(HttpAnswer{c.status, std::to_string(c.status), std::nullopt});
    EXPECT_EQ(JudgePost(outcome), c.verdict) << c.status;
  }
}

TEST(JudgePost, AnErrorIsRetriedUnlessTheTokenCouldNotBeSent) {
  struct Case {
    quop::Error error;
    PostVerdict verdict;
  };
  const std::vector<Case> cases = {
      {quop::Error("Post \"https://x/\": the proxy refused the tunnel: 407 Proxy Authentication Required"),
       PostVerdict::Retry},
      {quop::Error("Post \"https://x/\": redirect from https to http refused: \"http://x/\""), PostVerdict::Retry},
      {quop::Error("Post \"https://x/\": timed out after 20000 ms", quop::ErrorCode::TimedOut), PostVerdict::Retry},
      {quop::Error("the hub token holds a character that a header cannot carry", quop::ErrorCode::BadCredential),
       PostVerdict::NewToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JudgePost(quop::Result<HttpAnswer>(quop::Fail(c.error))), c.verdict) << c.error.Text();
  }
}

TEST(Backoff, DoublesWithJitterUpToTheMostAndStartsOverOnReset) {
  Backoff backoff(1s, 10s);
  const std::vector<std::chrono::milliseconds> bases = {1s, 2s, 4s, 8s, 10s, 10s};
  for (const auto base : bases) {
    const auto wait = backoff.Next();
    EXPECT_GE(wait, base * 8 / 10) << base.count();
    EXPECT_LE(wait, std::min<std::chrono::milliseconds>(base * 12 / 10, 10s)) << base.count();
  }
  backoff.Reset();
  EXPECT_LE(backoff.Next(), 1200ms);
}

TEST(Backoff, RetryAfterReplacesTheWaitUpToTheMost) {
  Backoff backoff(1s, 300s);
  EXPECT_EQ(backoff.Next(7s), 7s);
  EXPECT_EQ(backoff.Next(3600s), 300s);
  EXPECT_EQ(backoff.Next(std::chrono::seconds::max()), 300s);
  EXPECT_EQ(backoff.Next(-5s), 0s);
}

}  // namespace
}  // namespace app
