// What the sender does after one post, and how long it waits before the next try.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "quop/errors.h"
#include "quop/utils/fleet_timing.h"
#include "src/uplink/http/http_publisher.h"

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

// The waits between tries of something the cloud side may refuse for a while (the hub
// token's renewal): quop::RetryWaits (full-jitter back-off from `first` up to `max`,
// "Retry-After" as a lower bound) with a random source of its own.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
          std::chrono::milliseconds max = std::chrono::minutes(5));

  std::chrono::milliseconds Next(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void Reset() { waits_.Reset(); }

 private:
  quop::RetryWaits waits_;
  quop::FleetRandom random_;
};

}  // namespace app
