// AnswerHead: what the publisher keeps of an HTTP answer's head, read line by line as the
// HTTP client hands the header lines over. Interim and redirect answers pass through it
// too: a status line starts the record of a new answer, so the last one read is the
// answer that counts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app::http {

class AnswerHead {
 public:
  // The longest wait a "Retry-After" can ask for; a larger one is cut to it.
  static constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24);

  // One header line as received, its line end included or not.
  void Feed(std::string_view line);

  // The last answer's status code; 0 before any status line.
  long Status() const { return status_; }
  // Its reason phrase as sent (possibly empty).
  const std::string& Reason() const { return reason_; }
  // Its "Retry-After" in seconds, when it gave one as a number.
  std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter_; }
  // Whether the last answer is a final one (not 1xx) whose head arrived up to its blank line.
  bool Complete() const { return complete_; }

 private:
  long status_ = 0;
  std::string reason_;
  std::optional<std::chrono::seconds> retryAfter_;
  bool complete_ = false;
};

}  // namespace app::http
