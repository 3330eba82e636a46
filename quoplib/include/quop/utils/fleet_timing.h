// Fleet timing: every decision about *when* a hub talks to the cloud endpoint, so that a
// fleet of hubs that start, lose the endpoint or are told to wait together does not then
// act in step. The batch timer's phase, the delay before posting after a wait that ended
// for every hub at once, the retry waits (full-jitter back-off, "Retry-After" as a lower
// bound) and the pace at which a backlog drains all live here.
//
// Nothing here reads a clock or owns a random source: the caller passes the time points
// and the random source, so the service and a simulation of many hubs in virtual time run
// the same code. Objects here are not thread-safe; each belongs to one task.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>

namespace quop {

// The random source of the timing decisions. The service seeds one per user from the
// system's entropy (NewFleetRandom); tests and simulations seed it themselves.
using FleetRandom = std::mt19937_64;
FleetRandom NewFleetRandom();

// A duration drawn uniformly from [low, high] at millisecond steps; `low` when high <= low.
[[nodiscard]] std::chrono::milliseconds DrawBetween(std::chrono::milliseconds low, std::chrono::milliseconds high,
                                                    FleetRandom& random);

// The delay from a periodic timer's start to its first tick: uniform in [0, interval), drawn
// at each start. Hubs started together then tick spread over a whole interval.
[[nodiscard]] std::chrono::milliseconds TimerPhase(std::chrono::milliseconds interval, FleetRandom& random);

// The ticks of a periodic timer: start + phase + k * interval for k = 0, 1, ... The period
// stays `interval` whatever the phase.
class TickGrid {
 public:
  using Clock = std::chrono::steady_clock;
  // `interval` must be positive; `phase` is cut into [0, interval).
  TickGrid(Clock::time_point start, std::chrono::milliseconds phase, std::chrono::milliseconds interval);

  Clock::time_point First() const { return first_; }
  // The tick to wait for after a flush that began at `began` and ended at `ended`: the first
  // tick of the grid after `began`, or `ended` when that tick has passed during the flush.
  // Ticks missed during a long flush are not accumulated: one is served at once, the rest dropped.
  Clock::time_point Next(Clock::time_point began, Clock::time_point ended) const;

 private:
  Clock::time_point first_;
  Clock::duration interval_;
};

// The most a hub delays its posts after a wait that ended for the whole fleet at once.
inline constexpr std::chrono::milliseconds kFleetWaitSpreadCap = std::chrono::minutes(5);

// The delay before the first post after a wait that ended for the whole fleet at once (the
// first hub token, which follows the internet check): uniform in
// [0, min(interval, kFleetWaitSpreadCap)]; 0 without an interval.
[[nodiscard]] std::chrono::milliseconds FleetWaitDelay(std::chrono::milliseconds interval, FleetRandom& random);

// Retry waits with "full jitter": the n-th failed try in a row (n from 1) waits a time drawn
// uniformly from [0, min(ceiling, first * 2^(n-1))]. Every wait is spread, the ceiling's
// included, so hubs that failed together never retry together, however long the outage.
// The ceiling is `max`, or the batch interval when that is longer: during a long outage a
// hub then tries about twice per interval on average, so the endpoint coming back meets
// about twice its normal load rather than a multiple of it.
//
// A "Retry-After" is a lower bound: the wait is at least max(1 s, Retry-After) (the
// Retry-After cut to the ceiling) plus a spread drawn from [0, interval] (from [0, the
// back-off's current bound] without an interval), and never shorter than the back-off's own
// draw. A Retry-After of 0 or below therefore still waits at least 1 s plus the spread, and
// an absent or unreadable one (nullopt) leaves the back-off as it is. With the default
// interval of 15 min, a wait after a Retry-After can thus reach the ceiling plus 15 min:
// the spread is what keeps a fleet told to wait the same time from coming back together.
class RetryWaits {
 public:
  RetryWaits(std::chrono::milliseconds first, std::chrono::milliseconds max,
             std::chrono::milliseconds interval = std::chrono::milliseconds(0));

  // Counts one failed try and returns the wait before the next.
  [[nodiscard]] std::chrono::milliseconds Next(std::optional<std::chrono::seconds> retryAfter, FleetRandom& random);
  // The upper bound of the next draw without Retry-After.
  [[nodiscard]] std::chrono::milliseconds Bound() const;
  std::chrono::milliseconds Ceiling() const { return ceiling_; }
  int Failures() const { return failures_; }
  void Reset() { failures_ = 0; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds ceiling_;
  const std::chrono::milliseconds interval_;
  int failures_ = 0;
};

// The sender's timing: the retry waits, the delay after a fleet-wide wait, and the pace of a
// backlog after an outage. The caller reports what happened and waits what it is told.
//
// Draining: when an outage ends (the first answer after failed tries, once the back-off's
// bound has passed a quarter interval: a shorter blip cannot have put the fleet in step) or
// the first posts follow a fleet-wide wait, the batches waiting are posted spaced, not back
// to back: the first after a delay drawn from [gap/2, gap], then one every gap, for at most
// twice the time the backlog of that moment needs; what waits then goes at once. The gap
// spreads the backlog over what
// is left of 1.9 intervals since the endpoint came back (the hub knows its last retry wait,
// so it knows how late it can have learnt of the recovery), within [interval/4,
// 2*interval/3]. A fleet that lost the endpoint together then brings its backlog back at
// under three times its normal rate; a backlog of up to about seven batches is delivered
// within two intervals when the interval is the retry ceiling (see RetryWaits), a larger one
// at one batch a quarter interval. Without an interval nothing is paced.
class SenderTiming {
 public:
  struct Settings {
    std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
    std::chrono::milliseconds maxRetry{std::chrono::minutes(5)};
    std::chrono::milliseconds interval{0};  // the batch interval; 0 for none
  };
  explicit SenderTiming(Settings settings);

  // The wait before the first post once a wait that ended for the whole fleet is over.
  [[nodiscard]] std::chrono::milliseconds AfterFleetWait(FleetRandom& random);
  // A failed try (no answer, or an answer to try again); the wait before the next try.
  [[nodiscard]] std::chrono::milliseconds AfterFailure(std::optional<std::chrono::seconds> retryAfter,
                                                       FleetRandom& random);
  // The endpoint answered for good (took the batch, or refused it for good) and `waiting`
  // batches are left; the wait before the next post. Ends an outage: read FailedTries first.
  [[nodiscard]] std::chrono::milliseconds AfterAnswer(std::size_t waiting, FleetRandom& random);

  // Failed tries in a row so far; 0 when the endpoint answered last.
  int FailedTries() const { return retries_.Failures(); }
  bool Draining() const { return draining_; }

 private:
  const Settings settings_;
  RetryWaits retries_;
  std::chrono::milliseconds lastWait_{0};  // the latest retry wait
  bool drainPending_ = false;              // a fleet-wide wait ended: pace the posts that follow
  bool draining_ = false;
  std::chrono::milliseconds drainLeft_{0};  // how much longer batches are posted spaced
  std::chrono::milliseconds gap_{0};
};

}  // namespace quop
