// The head of an answer as the HTTP client hands it over, line by line: the last answer
// counts, interim ones do not complete it, and a Retry-After is a bounded number of seconds.
#include "src/uplink/http/answer_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::http {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::vector<std::string> lines;
  long status;
  std::string reason;
  std::optional<std::chrono::seconds> retryAfter;
  bool complete;
};

TEST(AnswerHead, KeepsTheLastAnswersStatusReasonAndRetryAfter) {
  const std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, 200, "OK", std::nullopt, true},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, "Continue", std::nullopt, false},
      {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 429  Slow down \r\n", "RETRY-AFTER: 30\r\n", "\r\n"},
       429, "Slow down", 30s, true},
      // A redirect's Retry-After does not carry over to the answer it led to.
      {{"HTTP/1.1 307 Temporary Redirect\r\n", "Retry-After: 5\r\n", "\r\n", "HTTP/1.1 503\r\n", "\r\n"},
       503, "", std::nullopt, true},
      {{"HTTP/2 204\r\n", "retry-after:7\r\n"}, 204, "", 7s, false},
      {{"HTTP/1.1 503 x\r\n", "Retry-After: 1e3\r\n", "\r\n"}, 503, "x", std::nullopt, true},
      {{"HTTP/1.1 503 x\r\n", "Retry-After: 86401\r\n", "\r\n"}, 503, "x", 24h, true},
      {{"HTTP/1.1 2x0 Odd\r\n", "\r\n"}, 0, "", std::nullopt, false},
      {{"HTTP/1.1 050 Low\r\n", "\r\n"}, 0, "", std::nullopt, false},
      {{"garbage\r\n", "\r\n"}, 0, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    AnswerHead head;
    for (const auto& line : c.lines) head.Feed(line);
    EXPECT_EQ(head.Status(), c.status);
    EXPECT_EQ(head.Reason(), c.reason);
    EXPECT_EQ(head.RetryAfter(), c.retryAfter);
    EXPECT_EQ(head.Complete(), c.complete);
  }
}

}  // namespace
}  // namespace app::http
