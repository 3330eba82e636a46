#include "quop/utils/fleet_timing.h"

#include <algorithm>
#include <cstdint>

namespace quop {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kLeastRetryAfter = std::chrono::seconds(1);

}  // namespace

FleetRandom NewFleetRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return FleetRandom(seed);
}

milliseconds DrawBetween(milliseconds low, milliseconds high, FleetRandom& random) {
  if (high <= low) return low;
  std::uniform_int_distribution<std::int64_t> draw(low.count(), high.count());
  return milliseconds(draw(random));
}

milliseconds TimerPhase(milliseconds interval, FleetRandom& random) {
  if (interval <= milliseconds(0)) return milliseconds(0);
  return DrawBetween(milliseconds(0), interval - milliseconds(1), random);
}

TickGrid::TickGrid(Clock::time_point start, milliseconds phase, milliseconds interval)
    : interval_(std::max<Clock::duration>(interval, milliseconds(1))) {
  const Clock::duration offset = std::clamp<Clock::duration>(phase, Clock::duration::zero(), interval_ - Clock::duration(1));
  first_ = start + offset;
}

TickGrid::Clock::time_point TickGrid::Next(Clock::time_point began, Clock::time_point ended) const {
  Clock::time_point following = first_;
  if (began >= first_) following = first_ + ((began - first_) / interval_ + 1) * interval_;
  return following <= ended ? ended : following;
}

milliseconds FleetWaitDelay(milliseconds interval, FleetRandom& random) {
  if (interval <= milliseconds(0)) return milliseconds(0);
  return DrawBetween(milliseconds(0), std::min(interval, kFleetWaitSpreadCap), random);
}

RetryWaits::RetryWaits(milliseconds first, milliseconds max, milliseconds interval)
    : first_(std::max(first, milliseconds(1))),
      ceiling_(std::max({max, interval, first_})),
      interval_(std::max(interval, milliseconds(0))) {}

milliseconds RetryWaits::Bound() const {
  // first * 2^failures, doubled step by step so that it cannot overflow.
  milliseconds bound = first_;
  for (int n = 0; n < failures_ && bound < ceiling_; ++n) bound *= 2;
  return std::min(bound, ceiling_);
}

milliseconds RetryWaits::Next(std::optional<std::chrono::seconds> retryAfter, FleetRandom& random) {
  const milliseconds bound = Bound();
  if (failures_ < 1'000'000) ++failures_;
  const milliseconds drawn = DrawBetween(milliseconds(0), bound, random);
  if (!retryAfter) return drawn;
  // Compared in seconds first: a huge value would overflow on its way to milliseconds.
  const auto ceilingSeconds = std::chrono::ceil<std::chrono::seconds>(ceiling_);
  const milliseconds asked = *retryAfter >= ceilingSeconds ? ceiling_ : std::min<milliseconds>(*retryAfter, ceiling_);
  const milliseconds least = std::max(asked, kLeastRetryAfter);
  const milliseconds spread = interval_ > milliseconds(0) ? std::min(interval_, ceiling_) : bound;
  return std::max(drawn, least + DrawBetween(milliseconds(0), spread, random));
}

SenderTiming::SenderTiming(Settings settings)
    : settings_(settings), retries_(settings.firstRetry, settings.maxRetry, settings.interval) {}

milliseconds SenderTiming::AfterFleetWait(FleetRandom& random) {
  drainPending_ = true;
  return FleetWaitDelay(settings_.interval, random);
}

milliseconds SenderTiming::AfterFailure(std::optional<std::chrono::seconds> retryAfter, FleetRandom& random) {
  lastWait_ = retries_.Next(retryAfter, random);
  return lastWait_;
}

milliseconds SenderTiming::AfterAnswer(std::size_t waiting, FleetRandom& random) {
  // An outage long enough for the back-off to pass a quarter interval may have put the
  // fleet in step; after a blip the batches go at once.
  const milliseconds interval = settings_.interval;
  const bool outageEnded = retries_.Failures() > 0 && retries_.Bound() > interval / 4;
  retries_.Reset();
  if (interval <= milliseconds(0) || waiting == 0) {
    draining_ = false;
    drainPending_ = false;
    return milliseconds(0);
  }
  if (outageEnded || drainPending_) {
    // How late this hub may have learnt that the endpoint is back: its last retry wait.
    const milliseconds late = outageEnded ? lastWait_ : milliseconds(0);
    const milliseconds left = std::max(interval * 2 - interval / 10 - late, milliseconds(0));
    gap_ = std::clamp<milliseconds>(left / static_cast<std::int64_t>(waiting), interval / 4, interval * 2 / 3);
    draining_ = true;
    drainPending_ = false;
    // Batches cut meanwhile are paced too, but for a bounded time: a hub that cuts batches
    // faster than the gap, or a batch that can't be read, never empties the outbox.
    drainLeft_ = 2 * std::max(left, gap_ * static_cast<std::int64_t>(waiting));
    const milliseconds first = DrawBetween(gap_ / 2, gap_, random);
    drainLeft_ -= first;
    return first;
  }
  if (draining_ && drainLeft_ > milliseconds(0)) {
    drainLeft_ -= gap_;
    return gap_;
  }
  draining_ = false;
  return milliseconds(0);
}

}  // namespace quop
