/*
 * Decides from the age of the registered heartbeats whether a keep-alive may go out. A beat only
 * stores a time stamp, without the registry's lock; the keeper thread wakes periodically, compares
 * the stamps with the allowed silence and sends or withholds the keep-alive. Registry and
 * Heartbeat share each entry, and dropping the Heartbeat takes it out of the registry.
 */
#include "src/systemd/watchdog.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "src/systemd/notifier.h"

namespace app {

struct Watchdog::Heartbeat::Entry {
  std::string name;
  // Steady clock ticks, so that a change of the wall clock cannot make a task look silent.
  std::atomic<std::chrono::steady_clock::rep> lastBeat;
};

Watchdog::Heartbeat::Heartbeat(Watchdog& owner, std::shared_ptr<Entry> entry)
    : owner_(owner), entry_(std::move(entry)) {}

Watchdog::Heartbeat::~Heartbeat() { owner_.unregister(entry_); }

void Watchdog::Heartbeat::Beat() {
  entry_->lastBeat.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Watchdog::Watchdog(KeepAlive keepAlive) : keepAlive_(std::move(keepAlive)) {}

Watchdog::~Watchdog() { Stop(); }

Watchdog& Watchdog::Process() {
  static Watchdog watchdog([] { Notifier::Watchdog(); });
  return watchdog;
}

std::unique_ptr<Watchdog::Heartbeat> Watchdog::Register(std::string name) {
  auto entry = std::make_shared<Heartbeat::Entry>();
  entry->name = std::move(name);
  // Registration counts as the first beat; with a zero here the new task would look silent at
  // once.
  entry->lastBeat = std::chrono::steady_clock::now().time_since_epoch().count();
  {
    std::lock_guard guard(mutex_);
    entries_.push_back(entry);
  }
  return std::unique_ptr<Heartbeat>(new Heartbeat(*this, std::move(entry)));
}

void Watchdog::unregister(const std::shared_ptr<Heartbeat::Entry>& entry) {
  std::lock_guard guard(mutex_);
  std::erase(entries_, entry);
}

std::vector<std::string> Watchdog::Silent(std::chrono::steady_clock::duration maxSilence) const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::vector<std::string> silent;
  std::lock_guard guard(mutex_);
  for (const auto& entry : entries_) {
    if (now - entry->lastBeat.load(std::memory_order_relaxed) > maxSilence.count()) silent.push_back(entry->name);
  }
  return silent;
}

void Watchdog::Start(std::chrono::microseconds timeout) {
  std::lock_guard guard(mutex_);
  if (keeper_.joinable()) return;
  keeper_ = std::jthread([this, timeout](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "vz-watchdog");
    keep(stop, timeout);
  });
}

void Watchdog::Stop() {
  // The thread is moved out under the lock and joined without it: the keeper takes the same mutex
  // in Silent, so joining while holding it could deadlock.
  std::jthread keeper;
  {
    std::lock_guard guard(mutex_);
    keeper = std::move(keeper_);
  }
  if (keeper.joinable()) {
    keeper.request_stop();
    keeper.join();
  }
}

bool Watchdog::KeepAliveIfAlive(std::chrono::steady_clock::duration maxSilence) {
  const auto silent = Silent(maxSilence);
  if (silent.empty()) {
    keepAlive_();
    reportedSilence_ = false;
    return true;
  }
  // Only the first withheld keep-alive of a silent spell is logged; the next one sent arms the
  // message again.
  if (!reportedSilence_.exchange(true)) {
    spdlog::error("<watchdog> No sign of life from {}; keep-alives withheld", fmt::join(silent, ", "));
  }
  return false;
}

void Watchdog::keep(const std::stop_token& stop, std::chrono::microseconds timeout) {
  // For a time-out of 30 s the period is 7.5 s and the allowed silence 15 s. For 8 s they are 2 s
  // and 10 s, as half the time-out would be below two beat periods.
  const auto period = std::max<std::chrono::microseconds>(timeout / 4, std::chrono::milliseconds(1));
  // A short time-out still leaves a watched task two beat periods.
  const auto maxSilence = std::max<std::chrono::microseconds>(timeout / 2, 2 * kBeatPeriod);
  std::mutex waitMutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    (void)KeepAliveIfAlive(maxSilence);
    std::unique_lock lock(waitMutex);
    // The predicate is never true, so the wait ends by the period or, at once, by a stop request.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace app
