// The fleet's timing decisions on virtual time: drawn phases and delays cover their whole
// range, the timer keeps its period whatever its phase, the back-off is spread at every
// step (its ceiling included), a "Retry-After" never shortens a wait, and a backlog drains
// spaced and in time.
#include "quop/utils/fleet_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

namespace quop {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = TickGrid::Clock;

constexpr int kDraws = 4000;

// Draws `kDraws` values and checks that they lie in [low, high] and fill each of ten equal
// bins of that range to at least half of what an even spread gives.
template <typename Draw>
void ExpectSpreadOver(milliseconds low, milliseconds high, Draw draw) {
  std::array<int, 10> bins{};
  std::set<milliseconds::rep> distinct;
  for (int i = 0; i < kDraws; ++i) {
    const milliseconds value = draw();
    ASSERT_GE(value, low);
    ASSERT_LE(value, high);
    distinct.insert(value.count());
    const auto bin = static_cast<std::size_t>((value - low) * 10 / (high - low + 1ms));
    ++bins[std::min<std::size_t>(bin, 9)];
  }
  for (std::size_t bin = 0; bin < bins.size(); ++bin) EXPECT_GE(bins[bin], kDraws / 20) << "bin " << bin;
  const auto possible = std::min<std::size_t>(kDraws, static_cast<std::size_t>((high - low).count() + 1));
  EXPECT_GT(distinct.size(), possible / 4);
}

TEST(FleetTiming, DrawnPhasesAndDelaysCoverTheirWholeRange) {
  FleetRandom random(1);
  ExpectSpreadOver(0ms, 20s - 1ms, [&] { return TimerPhase(20s, random); });
  ExpectSpreadOver(0ms, 15min - 1ms, [&] { return TimerPhase(15min, random); });
  // After a fleet-wide wait: within one interval, and never beyond the cap.
  ExpectSpreadOver(0ms, 20s, [&] { return FleetWaitDelay(20s, random); });
  ExpectSpreadOver(0ms, kFleetWaitSpreadCap, [&] { return FleetWaitDelay(15min, random); });
  EXPECT_EQ(FleetWaitDelay(0ms, random), 0ms);
  EXPECT_EQ(TimerPhase(0ms, random), 0ms);
}

TEST(FleetTiming, TheTimerKeepsItsPeriodAtAnyPhase) {
  const Clock::time_point start{};
  struct Case {
    milliseconds phase;
    milliseconds interval;
  };
  for (const Case c : {Case{0ms, 20s}, Case{7'345ms, 20s}, Case{20s - 1ms, 20s}, Case{899'999ms, 900s}}) {
    const TickGrid grid(start, c.phase, c.interval);
    ASSERT_EQ(grid.First(), start + c.phase);
    // Flushes of 3 ms: every tick comes one interval after the one before.
    Clock::time_point due = grid.First();
    for (int k = 1; k <= 100; ++k) {
      const auto next = grid.Next(due, due + 3ms);
      ASSERT_EQ(next - due, c.interval) << "phase " << c.phase.count() << " tick " << k;
      due = next;
    }
    // A flush longer than an interval: the missed tick is served at once, then the grid
    // goes on where it was, not shifted by the late flush.
    const auto late = grid.Next(due, due + c.interval + c.interval / 2);
    EXPECT_EQ(late, due + c.interval + c.interval / 2);
    EXPECT_EQ(grid.Next(late, late + 1ms), due + 2 * c.interval);
  }
  // A phase out of range is cut into [0, interval).
  EXPECT_EQ(TickGrid(start, 50s, 20s).First(), start + 20s - 1ns);
}

TEST(FleetTiming, HubsStartedTogetherTickSpreadOverTheInterval) {
  // 1,000 hubs started within half a second, 20 s batches: the share of all ticks in the
  // busiest second stays near the even 1/20, never near the 100 % of a timer anchored on the start.
  FleetRandom random(7);
  std::map<long, int> perSecond;
  int ticks = 0;
  for (int hub = 0; hub < 1000; ++hub) {
    const Clock::time_point start = Clock::time_point{} + milliseconds(hub % 500);
    const TickGrid grid(start, TimerPhase(20s, random), 20s);
    Clock::time_point due = grid.First();
    for (int k = 0; k < 10; ++k, ++ticks) {
      ++perSecond[static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(due.time_since_epoch()).count())];
      due = grid.Next(due, due + 1ms);
    }
  }
  int busiest = 0;
  for (const auto& [second, count] : perSecond) busiest = std::max(busiest, count);
  EXPECT_LT(busiest, ticks / 10) << "busiest second holds " << busiest << " of " << ticks;
}

TEST(RetryWaits, FullJitterUnderADoublingBoundAndAtTheCeilingToo) {
  FleetRandom random(3);
  // Bounds of the first seven failed tries with 1 s doubling up to 20 s.
  const std::vector<milliseconds> bounds = {1s, 2s, 4s, 8s, 16s, 20s, 20s};
  std::vector<std::vector<milliseconds>> draws(bounds.size());
  for (int round = 0; round < kDraws; ++round) {
    RetryWaits waits(1s, 20s);
    for (std::size_t n = 0; n < bounds.size(); ++n) {
      EXPECT_EQ(waits.Bound(), bounds[n]) << n;
      draws[n].push_back(waits.Next(std::nullopt, random));
      ASSERT_LE(draws[n].back(), bounds[n]) << "try " << n + 1;
      ASSERT_EQ(waits.Failures(), static_cast<int>(n + 1));
    }
  }
  for (std::size_t n = 0; n < bounds.size(); ++n) {
    std::size_t at = 0;
    ExpectSpreadOver(0ms, bounds[n], [&] { return draws[n][at++]; });
  }
  // At the ceiling hardly any wait is the ceiling itself: no pile of hubs at the same second.
  const auto atCeiling = std::count(draws.back().begin(), draws.back().end(), 20s);
  EXPECT_LT(atCeiling, kDraws / 100);

  RetryWaits waits(1s, 20s);
  for (int i = 0; i < 60; ++i) (void)waits.Next(std::nullopt, random);
  EXPECT_EQ(waits.Bound(), 20s);  // no overflow however long the outage
  waits.Reset();
  EXPECT_EQ(waits.Failures(), 0);
  EXPECT_LE(waits.Next(std::nullopt, random), 1s);
}

TEST(RetryWaits, TheCeilingIsTheBatchIntervalWhenThatIsLonger) {
  EXPECT_EQ(RetryWaits(1s, 5min, 20s).Ceiling(), 5min);
  EXPECT_EQ(RetryWaits(1s, 5min, 15min).Ceiling(), 15min);
  EXPECT_EQ(RetryWaits(1s, 5min).Ceiling(), 5min);
}

TEST(RetryWaits, RetryAfterIsALowerBoundThatNeverShortensTheBackoff) {
  struct Case {
    std::optional<std::chrono::seconds> retryAfter;
    milliseconds least;  // the shortest wait it may give
    milliseconds most;   // the longest
  };
  // 1 s doubling up to 5 min, 20 s batches: the spread added to a Retry-After is up to 20 s.
  const std::vector<Case> cases = {
      {0s, 1s, 21s},
      {-5s, 1s, 21s},
      {1s, 1s, 21s},
      {7s, 7s, 27s},
      {299s, 299s, 319s},
      {3600s, 300s, 320s},  // cut to the ceiling
      {std::chrono::seconds::max(), 300s, 320s},
  };
  for (const auto& c : cases) {
    for (int failures = 1; failures <= 12; ++failures) {
      for (std::uint64_t seed = 0; seed < 50; ++seed) {
        // Two hubs in the same state with the same draws, one told Retry-After: its wait is
        // never shorter than the other's back-off.
        RetryWaits told(1s, 5min, 20s);
        RetryWaits plain(1s, 5min, 20s);
        FleetRandom randomTold(seed);
        FleetRandom randomPlain(seed);
        for (int i = 1; i < failures; ++i) {
          (void)told.Next(std::nullopt, randomTold);
          (void)plain.Next(std::nullopt, randomPlain);
        }
        const milliseconds backoff = plain.Next(std::nullopt, randomPlain);
        const milliseconds wait = told.Next(c.retryAfter, randomTold);
        ASSERT_GE(wait, backoff) << "failures " << failures;
        ASSERT_GE(wait, c.least) << "failures " << failures;
        ASSERT_LE(wait, std::max(c.most, backoff)) << "failures " << failures;
      }
    }
  }
}

TEST(RetryWaits, WaitsAfterRetryAfterZeroAreSpreadNotConstant) {
  FleetRandom random(11);
  RetryWaits waits(1s, 5min, 20s);
  ExpectSpreadOver(1s, 21s, [&] {
    waits.Reset();
    return waits.Next(0s, random);
  });
}

TEST(SenderTiming, NothingIsPacedInSteadyRunningOrWithoutAnInterval) {
  FleetRandom random(5);
  SenderTiming steady({1s, 5min, 20s});
  EXPECT_EQ(steady.AfterAnswer(0, random), 0ms);
  EXPECT_EQ(steady.AfterAnswer(3, random), 0ms);  // a burst of full batches goes at once
  // A blip: a failed try or two cannot have put the fleet in step.
  SenderTiming blip({1s, 5min, 15min});
  (void)blip.AfterFailure(std::nullopt, random);
  (void)blip.AfterFailure(std::nullopt, random);
  EXPECT_EQ(blip.AfterAnswer(3, random), 0ms);
  EXPECT_FALSE(blip.Draining());
  SenderTiming noInterval({1s, 5min, 0ms});
  (void)noInterval.AfterFailure(std::nullopt, random);
  EXPECT_EQ(noInterval.AfterAnswer(5, random), 0ms);
  EXPECT_EQ(noInterval.AfterFleetWait(random), 0ms);
}

TEST(SenderTiming, ABacklogAfterAnOutageDrainsSpacedAndWithinTwoIntervals) {
  struct Case {
    milliseconds interval;
    std::size_t backlog;  // batches waiting after the first delivery
    int failures;         // failed tries of the outage
    // Whether the last post must come within two intervals of the recovery: so when the
    // interval is the back-off's ceiling, which bounds how late the hub learns of it.
    bool inTwoIntervals;
  };
  const std::vector<Case> cases = {
      {20s, 2, 6, false}, {20s, 3, 9, false}, {15min, 3, 12, true}, {15min, 4, 20, true}, {15min, 1, 9, true}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
      FleetRandom random(seed);
      SenderTiming timing({1s, 5min, c.interval});
      milliseconds lastWait{0};
      for (int i = 0; i < c.failures; ++i) lastWait = timing.AfterFailure(std::nullopt, random);
      ASSERT_EQ(timing.FailedTries(), c.failures);
      // The endpoint came back at the latest `lastWait` before this delivery.
      milliseconds elapsed = lastWait;
      std::vector<milliseconds> gaps;
      for (std::size_t left = c.backlog; left > 0; --left) {
        const milliseconds wait = timing.AfterAnswer(left, random);
        ASSERT_TRUE(timing.Draining());
        gaps.push_back(wait);
        elapsed += wait;
      }
      EXPECT_EQ(timing.FailedTries(), 0);
      EXPECT_EQ(timing.AfterAnswer(0, random), 0ms);
      EXPECT_FALSE(timing.Draining());
      if (c.inTwoIntervals) {
        EXPECT_LE(elapsed, 2 * c.interval) << "seed " << seed;
      }
      for (std::size_t i = 1; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i], gaps[1]);
        EXPECT_GE(gaps[i], c.interval / 4);
        EXPECT_LE(gaps[i], c.interval * 2 / 3);
      }
      EXPECT_LE(gaps.front(), c.interval * 2 / 3);
      EXPECT_GE(gaps.front(), c.interval / 8);
    }
  }
}

TEST(SenderTiming, OnlyTheBacklogIsPacedWhileNewBatchesKeepComing) {
  // A busy hub cuts batches faster than the gap, or one batch can't be read: the number
  // waiting never falls. The pacing still ends, within twice what the backlog needed.
  FleetRandom random(3);
  SenderTiming timing({1s, 5min, 15min});
  for (int i = 0; i < 12; ++i) (void)timing.AfterFailure(std::nullopt, random);
  milliseconds paced = timing.AfterAnswer(3, random);
  std::size_t posts = 1;
  while (timing.Draining() && posts < 1000) {
    paced += timing.AfterAnswer(3 + posts, random);
    ++posts;
  }
  EXPECT_FALSE(timing.Draining());
  EXPECT_LE(paced, 2 * 2 * 15min) << posts << " posts paced";
  EXPECT_EQ(timing.AfterAnswer(9, random), 0ms);
}

TEST(SenderTiming, FirstPostsAfterAFleetWideWaitAreDelayedAndThenPaced) {
  FleetRandom random(9);
  ExpectSpreadOver(0ms, 20s, [&] {
    SenderTiming timing({1s, 5min, 20s});
    return timing.AfterFleetWait(random);
  });
  SenderTiming timing({1s, 5min, 20s});
  (void)timing.AfterFleetWait(random);
  // Batches that waited for the token go out spaced too: the three left over the 38 s
  // left of two intervals, the first after half a gap to a gap.
  const milliseconds first = timing.AfterAnswer(3, random);
  EXPECT_TRUE(timing.Draining());
  const milliseconds gap = timing.AfterAnswer(2, random);
  EXPECT_EQ(gap, milliseconds(38'000 / 3));
  EXPECT_GE(first, gap / 2);
  EXPECT_LE(first, gap);
  EXPECT_EQ(timing.AfterAnswer(1, random), gap);
}

}  // namespace
}  // namespace quop
