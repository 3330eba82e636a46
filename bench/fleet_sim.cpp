// fleet_sim: a fleet of hubs against one cloud endpoint, in virtual time, on the same timing
// code as the service (quop/utils/fleet_timing.h): each hub's batch timer (TickGrid at a drawn
// phase), its sender (SenderTiming: the delay after the first hub token, the retry waits, the
// pace of a backlog), and an endpoint that can be down or answer "Retry-After" for a while.
//
//   fleet_sim [--hubs N] [--interval SECONDS] [--scenario boot|outage|retry-after]
//             [--outage SECONDS] [--retry-after SECONDS] [--episode SECONDS]
//             [--hours H] [--seed S] [--before] [--csv FILE]
//
// --before runs the timing the service had before: a timer anchored on the start, posting
// at once when the token comes and after an outage, a back-off of +-20 % clamped at its
// ceiling, and a Retry-After that replaces the wait. Posts take no time; every hub starts
// within the first half second and gets its token 2 s after its start.
//
// It prints the endpoint's load (posts per second and per minute against the steady mean,
// the largest share of hubs posting within one second), the median gap between a hub's
// deliveries, and for an outage how long after the endpoint came back each hub's backlog
// was delivered. --csv writes the posts of every second ("second,posts,failed").
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "quop/utils/fleet_timing.h"

namespace {

using std::chrono::milliseconds;
using Ms = std::int64_t;  // virtual time in milliseconds since the fleet's start
using Clock = quop::TickGrid::Clock;

struct Options {
  int hubs = 100000;
  Ms interval = 900'000;
  std::string scenario = "boot";
  Ms episodeStart = 2 * 3'600'000;  // when the outage or the Retry-After answers begin
  Ms episode = 3'600'000;           // how long they last
  std::int64_t retryAfter = 60;     // seconds, for "retry-after"
  double hours = 6;
  std::uint64_t seed = 1;
  bool before = false;
  std::string csv;
};

// The back-off as it was: +-20 % around a doubling wait, clamped to [1 ms, max]; a
// Retry-After replaced the wait.
class OldBackoff {
 public:
  OldBackoff(Ms first, Ms max) : first_(first), max_(max), current_(first) {}
  Ms Next(std::optional<std::int64_t> retryAfter, quop::FleetRandom& random) {
    if (retryAfter) {
      current_ = std::min<Ms>(std::max<std::int64_t>(*retryAfter, 0) * 1000, max_);
      return std::max<Ms>(current_, 1);  // a post takes time: never two at the same instant
    }
    const Ms base = current_;
    current_ = std::min(current_ * 2, max_);
    std::uniform_real_distribution<double> spread(0.8, 1.2);
    return std::clamp<Ms>(static_cast<Ms>(static_cast<double>(base) * spread(random)), 1, max_);
  }
  void Reset() { current_ = first_; }

 private:
  Ms first_;
  Ms max_;
  Ms current_;
};

struct Hub {
  Ms start = 0;
  std::optional<quop::TickGrid> grid;
  std::deque<Ms> waiting;  // cut times of the batches in the outbox, oldest first
  std::optional<quop::SenderTiming> timing;
  std::optional<OldBackoff> old;
  bool hadToken = false;
  bool idle = false;  // the sender waits for a batch
  Ms lastDelivery = -1;
  bool failing = false;
};

enum class Kind : std::uint8_t { Tick, Wake };
struct Event {
  Ms at;
  std::uint32_t hub;
  Kind kind;
  bool operator>(const Event& other) const { return at > other.at; }
};

struct Answer {
  bool ok;
  std::optional<std::int64_t> retryAfter;
};

Clock::time_point point(Ms at) { return Clock::time_point{} + milliseconds(at); }
Ms virtualMs(Clock::time_point at) {
  return std::chrono::duration_cast<milliseconds>(at - Clock::time_point{}).count();
}

double median(std::vector<Ms>& values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return static_cast<double>(*middle);
}

int usage() {
  std::fprintf(stderr,
               "usage: fleet_sim [--hubs N] [--interval S] [--scenario boot|outage|retry-after] [--outage S] "
               "[--retry-after S] [--episode S] [--hours H] [--seed S] [--before] [--csv FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--before") {
      o.before = true;
    } else if ((arg == "--hubs") && (v = value())) {
      o.hubs = std::atoi(v);
    } else if (arg == "--interval" && (v = value())) {
      o.interval = static_cast<Ms>(std::atof(v) * 1000);
    } else if (arg == "--scenario" && (v = value())) {
      o.scenario = v;
    } else if ((arg == "--outage" || arg == "--episode") && (v = value())) {
      o.episode = static_cast<Ms>(std::atof(v) * 1000);
    } else if (arg == "--retry-after" && (v = value())) {
      o.retryAfter = std::atoll(v);
    } else if (arg == "--hours" && (v = value())) {
      o.hours = std::atof(v);
    } else if (arg == "--seed" && (v = value())) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (arg == "--csv" && (v = value())) {
      o.csv = v;
    } else {
      return usage();
    }
  }
  if (o.hubs <= 0 || o.interval <= 0 || (o.scenario != "boot" && o.scenario != "outage" && o.scenario != "retry-after")) {
    return usage();
  }
  // The episode starts once the fleet has run for a while.
  o.episodeStart = std::max<Ms>(4 * o.interval, 600'000);
  const Ms horizon = static_cast<Ms>(o.hours * 3'600'000);
  const Ms firstRetry = 1000;
  const Ms maxRetry = 300'000;
  const Ms tokenAfter = 2000;

  const auto answer = [&](Ms at) -> Answer {
    const bool inEpisode = at >= o.episodeStart && at < o.episodeStart + o.episode;
    if (!inEpisode || o.scenario == "boot") return {true, std::nullopt};
    if (o.scenario == "outage") return {false, std::nullopt};
    return {false, o.retryAfter};
  };

  quop::FleetRandom random(o.seed);
  std::vector<Hub> hubs(static_cast<std::size_t>(o.hubs));
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  const quop::SenderTiming::Settings settings{milliseconds(firstRetry), milliseconds(maxRetry), milliseconds(o.interval)};
  for (std::uint32_t h = 0; h < hubs.size(); ++h) {
    Hub& hub = hubs[h];
    hub.start = quop::DrawBetween(milliseconds(0), milliseconds(500), random).count();
    const milliseconds phase = o.before ? milliseconds(o.interval - 1) : quop::TimerPhase(milliseconds(o.interval), random);
    hub.grid.emplace(point(hub.start), phase, milliseconds(o.interval));
    if (o.before) {
      hub.old.emplace(firstRetry, maxRetry);
      // The timer was anchored on the start: its first tick one interval after it.
      hub.grid.emplace(point(hub.start + 1), milliseconds(o.interval - 1), milliseconds(o.interval));
    } else {
      hub.timing.emplace(settings);
    }
    events.push({virtualMs(hub.grid->First()), h, Kind::Tick});
    events.push({hub.start, h, Kind::Wake});
  }

  // Load in 100 ms bins.
  const std::size_t bins = static_cast<std::size_t>(horizon / 100 + 1);
  std::vector<std::uint32_t> posts(bins, 0);
  std::vector<std::uint32_t> failed(bins, 0);
  std::vector<Ms> gaps;
  // Outage: when each hub had delivered every batch cut before the endpoint came back.
  const Ms recovery = o.episodeStart + o.episode;
  Ms latestBacklogDelivery = 0;
  std::uint64_t lost = 0;

  while (!events.empty()) {
    const Event event = events.top();
    events.pop();
    if (event.at >= horizon) break;
    Hub& hub = hubs[event.hub];
    if (event.kind == Kind::Tick) {
      hub.waiting.push_back(event.at);
      events.push({virtualMs(hub.grid->Next(point(event.at), point(event.at))), event.hub, Kind::Tick});
      if (hub.idle) {
        hub.idle = false;
        events.push({event.at, event.hub, Kind::Wake});
      }
      continue;
    }
    // The sender wakes.
    if (!hub.hadToken) {
      const Ms tokenAt = hub.start + tokenAfter;
      if (event.at < tokenAt) {
        events.push({tokenAt, event.hub, Kind::Wake});
        continue;
      }
      hub.hadToken = true;
      if (!o.before) {
        events.push({event.at + hub.timing->AfterFleetWait(random).count(), event.hub, Kind::Wake});
        continue;
      }
    }
    if (hub.waiting.empty()) {
      hub.idle = true;
      continue;
    }
    const Answer a = answer(event.at);
    const std::size_t bin = static_cast<std::size_t>(event.at / 100);
    ++posts[bin];
    Ms wait = 0;
    if (a.ok) {
      const Ms cut = hub.waiting.front();
      hub.waiting.pop_front();
      if (o.scenario != "boot" && cut < recovery && event.at >= recovery) {
        latestBacklogDelivery = std::max(latestBacklogDelivery, event.at);
      }
      if (hub.lastDelivery >= 0 && !hub.failing) gaps.push_back(event.at - hub.lastDelivery);
      hub.lastDelivery = event.at;
      hub.failing = false;
      if (o.before) {
        hub.old->Reset();
      } else {
        wait = hub.timing->AfterAnswer(hub.waiting.size(), random).count();
      }
    } else {
      ++failed[bin];
      hub.failing = true;
      wait = o.before ? hub.old->Next(a.retryAfter, random)
                      : hub.timing->AfterFailure(a.retryAfter ? std::optional<std::chrono::seconds>(*a.retryAfter)
                                                              : std::nullopt,
                                                 random)
                            .count();
    }
    if (wait == 0 && hub.waiting.empty()) {
      hub.idle = true;
    } else {
      events.push({event.at + wait, event.hub, Kind::Wake});
    }
  }
  for (const Hub& hub : hubs) {
    for (const Ms cut : hub.waiting) {
      if (cut < recovery) ++lost;  // a batch from before the recovery still waiting at the end
    }
  }

  // Figures. The steady mean: every hub posts once an interval.
  const double meanPerSecond = static_cast<double>(o.hubs) / (static_cast<double>(o.interval) / 1000.0);
  const double meanPerMinute = meanPerSecond * 60;
  const std::size_t seconds = bins / 10;
  std::vector<std::uint32_t> perSecond(seconds, 0), failedPerSecond(seconds, 0);
  for (std::size_t b = 0; b < seconds * 10; ++b) {
    perSecond[b / 10] += posts[b];
    failedPerSecond[b / 10] += failed[b];
  }
  // The busiest 1-s window, sliding by 100 ms.
  std::uint64_t busiestWindow = 0;
  std::uint64_t window = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    window += posts[b];
    if (b >= 10) window -= posts[b - 10];
    busiestWindow = std::max(busiestWindow, window);
  }
  const auto busiestSecond = *std::max_element(perSecond.begin(), perSecond.end());
  // The busiest minute from `from` (seconds) on.
  const auto busiestMinuteFrom = [&](std::size_t from) {
    std::pair<std::uint64_t, std::size_t> best{0, from};
    for (std::size_t m = from; m < seconds; m += 60) {
      std::uint64_t sum = 0;
      for (std::size_t s = m; s < std::min(seconds, m + 60); ++s) sum += perSecond[s];
      if (sum > best.first) best = {sum, m};
    }
    return best;
  };
  const auto [busiestMinute, busiestMinuteAt] = busiestMinuteFrom(0);
  const auto [busiestAfter, busiestAfterAt] = busiestMinuteFrom(static_cast<std::size_t>(o.episodeStart / 1000));
  const auto [busiestRecovered, busiestRecoveredAt] = busiestMinuteFrom(static_cast<std::size_t>(recovery / 1000));
  std::uint64_t total = 0;
  for (const auto p : perSecond) total += p;
  const double runMean = static_cast<double>(total) / static_cast<double>(seconds);

  std::printf("fleet_sim %s: %d hubs, %.0f s batches, scenario %s", o.before ? "before" : "after", o.hubs,
              static_cast<double>(o.interval) / 1000.0, o.scenario.c_str());
  if (o.scenario == "outage") std::printf(" (%.0f s outage)", static_cast<double>(o.episode) / 1000.0);
  if (o.scenario == "retry-after") {
    std::printf(" (Retry-After: %lld for %.0f s)", static_cast<long long>(o.retryAfter),
                static_cast<double>(o.episode) / 1000.0);
  }
  std::printf(", %.1f h\n", o.hours);
  std::printf("  steady mean: %.1f posts/s, %.0f posts/min\n", meanPerSecond, meanPerMinute);
  std::printf("  busiest second: %u posts = %.2f x steady mean\n", busiestSecond,
              static_cast<double>(busiestSecond) / meanPerSecond);
  std::printf("  busiest minute: %llu posts = %.2f x steady mean (from second %zu)\n",
              static_cast<unsigned long long>(busiestMinute), static_cast<double>(busiestMinute) / meanPerMinute,
              busiestMinuteAt);
  if (o.scenario != "boot") {
    std::printf("  busiest minute from the episode's start (s %lld) on: %.2f x steady mean (from second %zu)\n",
                static_cast<long long>(o.episodeStart / 1000), static_cast<double>(busiestAfter) / meanPerMinute,
                busiestAfterAt);
    std::printf("  busiest minute from the recovery (s %lld) on: %.2f x steady mean (from second %zu)\n",
                static_cast<long long>(recovery / 1000), static_cast<double>(busiestRecovered) / meanPerMinute,
                busiestRecoveredAt);
  }
  std::printf("  largest share of the hubs posting in one 1-s window: %.1f %%\n",
              100.0 * static_cast<double>(busiestWindow) / o.hubs);
  std::printf("  peak-to-mean (seconds, whole run): %.2f\n", static_cast<double>(busiestSecond) / runMean);
  std::printf("  median gap between a hub's deliveries: %.1f s\n", median(gaps) / 1000.0);
  if (o.scenario != "boot") {
    std::printf("  every backlog delivered %.1f s after the endpoint came back (%.2f intervals); batches from "
                "before still waiting at the end: %llu\n",
                static_cast<double>(latestBacklogDelivery - recovery) / 1000.0,
                static_cast<double>(latestBacklogDelivery - recovery) / static_cast<double>(o.interval),
                static_cast<unsigned long long>(lost));
  }
  if (!o.csv.empty()) {
    std::FILE* file = std::fopen(o.csv.c_str(), "w");
    if (file == nullptr) {
      std::perror(o.csv.c_str());
      return 1;
    }
    std::fprintf(file, "second,posts,failed\n");
    for (std::size_t s = 0; s < seconds; ++s) std::fprintf(file, "%zu,%u,%u\n", s, perSecond[s], failedPerSecond[s]);
    std::fclose(file);
  }
  return 0;
}
