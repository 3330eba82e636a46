#include "src/uplink/retry_policy.h"

#include <algorithm>

namespace app {

PostVerdict JudgePost(const quop::Result<HttpAnswer>& outcome) {
  if (!outcome) {
    return outcome.error().Code() == quop::ErrorCode::BadCredential ? PostVerdict::NewToken : PostVerdict::Retry;
  }
  const long status = outcome->status;
  if (outcome->Delivered()) return PostVerdict::Delivered;
  if (status == 401 || status == 403) return PostVerdict::NewToken;
  // 407 comes only from a proxy (a plain http one, forwarding): not the endpoint's word.
  if (status >= 400 && status < 500 && status != 407 && status != 408 && status != 429) return PostVerdict::Reject;
  return PostVerdict::Retry;
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : first_(first), max_(max), current_(first), random_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::Next(std::optional<std::chrono::seconds> retryAfter) {
  if (retryAfter) {
    // Compared in seconds first: a huge value would overflow on its way to milliseconds.
    const auto asked = std::max(*retryAfter, std::chrono::seconds(0));
    current_ = asked >= std::chrono::ceil<std::chrono::seconds>(max_) ? max_ : std::min<std::chrono::milliseconds>(asked, max_);
    return current_;
  }
  const auto base = current_;
  current_ = std::min(current_ * 2, max_);
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  const auto jittered = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * spread(random_)));
  return std::clamp(jittered, std::chrono::milliseconds(1), max_);
}

}  // namespace app
