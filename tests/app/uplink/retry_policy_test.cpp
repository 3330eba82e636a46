/*
 * Checks how the result of a post is judged and how long the wait before another try may be. The
 * verdict tests are tables of outcomes run through JudgePost, covering both answers with a status
 * and errors without one. Backoff draws its waits at random, so its tests repeat with fresh
 * objects and check bounds instead of exact values.
 */
#include "src/uplink/retry_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

// The rows sit on the edges of the ranges: 299 is delivered but 300 is retried, 499 is rejected
// but 500 is retried. Within the 4xx range, 401 and 403 ask for a new token, and 407, 408 and 429
// are retried.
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
    // Status 0 becomes a failed Result with no answer inside, so that row takes the error path of
    // JudgePost.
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
  // The error code decides, not the text: the first row mentions 407 and is still a retry, and
  // only BadCredential leads to NewToken.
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

TEST(Backoff, FullJitterUnderADoublingBoundUpToTheMostAndStartsOverOnReset) {
  // The bound doubles from 1 s; after 8 s it would be 16 s, so it is cut to 10 s and stays there.
  const std::vector<std::chrono::milliseconds> bounds = {1s, 2s, 4s, 8s, 10s, 10s};
  std::vector<std::chrono::milliseconds> longest(bounds.size(), 0ms);
  // With even draws, the chance that 200 rounds all stay under 80% of a bound is about 0.8^200, so
  // the final check does not fail by bad luck.
  for (int round = 0; round < 200; ++round) {
    Backoff backoff(1s, 10s);
    for (std::size_t n = 0; n < bounds.size(); ++n) {
      const auto wait = backoff.Next();
      ASSERT_GE(wait, 0ms);
      ASSERT_LE(wait, bounds[n]) << n;
      longest[n] = std::max(longest[n], wait);
    }
    // Six draws have raised the bound to 10 s. One draw could fall under 1 s without a reset, but
    // not in all 200 rounds.
    backoff.Reset();
    ASSERT_LE(backoff.Next(), 1s);
  }
  // The draws reach up to their bound: the back-off does grow.
  for (std::size_t n = 0; n < bounds.size(); ++n) EXPECT_GT(longest[n], bounds[n] * 8 / 10) << n;
}

TEST(Backoff, RetryAfterIsALowerBoundOfAtLeastOneSecondCutToTheMost) {
  struct Case {
    std::chrono::seconds retryAfter;
    std::chrono::milliseconds least;
  };
  // The maximum number of seconds would overflow if turned into milliseconds, so it has to be cut
  // to 300 s first. Zero and negative values are raised to 1 s.
  const std::vector<Case> cases = {{7s, 7s}, {3600s, 300s}, {std::chrono::seconds::max(), 300s}, {0s, 1s}, {-5s, 1s}};
  for (const auto& c : cases) {
    for (int round = 0; round < 50; ++round) {
      // A new object for each draw keeps the added spread at its first bound. For 3600 s the wait
      // thus lies between 300 s and 301 s, slightly above the maximum.
      Backoff backoff(1s, 300s);
      const auto wait = backoff.Next(c.retryAfter);
      ASSERT_GE(wait, c.least) << c.retryAfter.count();
      // Without a batch interval the spread added is the back-off's bound, 1 s at first.
      ASSERT_LE(wait, c.least + 1s) << c.retryAfter.count();
    }
  }
}

}  // namespace
}  // namespace app
