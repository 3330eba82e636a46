/*
 * Turns the outcome of one post into the sender's next step, by error code when no answer came and
 * by HTTP status otherwise, and draws the waits between tries from one wait sequence and its own
 * random source.
 */
#include "src/uplink/retry_policy.h"

namespace app {

PostVerdict JudgePost(const quop::Result<HttpAnswer>& outcome) {
  if (!outcome) {
    return outcome.error().Code() == quop::ErrorCode::BadCredential ? PostVerdict::NewToken : PostVerdict::Retry;
  }
  const long status = outcome->status;
  // Settled first, so the status tests below see only undelivered answers; a 503 passes them all
  // and ends as Retry.
  if (outcome->Delivered()) return PostVerdict::Delivered;
  if (status == 401 || status == 403) return PostVerdict::NewToken;
  // 407 comes only from a proxy (a plain http one, forwarding): not the endpoint's word.
  if (status >= 400 && status < 500 && status != 407 && status != 408 && status != 429) return PostVerdict::Reject;
  return PostVerdict::Retry;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : waits_(first, max), random_(quop::NewFleetRandom()) {}

std::chrono::milliseconds Backoff::Next(std::optional<std::chrono::seconds> retryAfter) {
  return waits_.Next(retryAfter, random_);
}

}  // namespace app
