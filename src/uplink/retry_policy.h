// What the sender does after one post, and how long it waits before the next try.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "quop/errors.h"
#include "src/uplink/http_publisher.h"

namespace app {

enum class PostVerdict {
  Delivered,  // 2xx: the batch leaves the outbox
  Retry,      // no answer (connection, TLS, time-out, a proxy's refusal), 407, 408, 429, 5xx and other non-4xx:
              // try again later
  NewToken,   // 401, 403, or a token that a header cannot carry (BadCredential): ask for a new hub token,
              // then try again
  Reject,     // any other 4xx: the endpoint will never take this batch
};

[[nodiscard]] PostVerdict JudgePost(const quop::Result<HttpAnswer>& outcome);

// Exponential back-off: `first`, doubling up to `max`, each wait spread by up to a fifth
// either way so that many hubs do not retry in step. A "Retry-After" from the endpoint
// replaces the computed wait (up to `max`).
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
          std::chrono::milliseconds max = std::chrono::minutes(5));

  std::chrono::milliseconds Next(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void Reset() { current_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  std::chrono::milliseconds current_;
  std::minstd_rand random_;
};

}  // namespace app
