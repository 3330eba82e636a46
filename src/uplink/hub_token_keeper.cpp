/*
 * Holds the current hub token and fetches new ones on a background thread, one fetch at a time.
 * FetchFirst and RequestRenewal both go through startTask, whose thread runs renew until a fetch
 * succeeds or a stop is requested. mutex_ guards the token, its generation, the renewing flag and
 * the task handle. A caller reads Generation first and passes it to WaitForNewer later, so a token
 * stored in between is not missed.
 */
#include "src/uplink/hub_token_keeper.h"

#include <pthread.h>

#include <spdlog/spdlog.h>

#include "src/uplink/retry_policy.h"

namespace app {

HubTokenKeeper::HubTokenKeeper(FetchFunc fetch, RenewedFunc renewed, std::chrono::milliseconds firstPause,
                               std::chrono::milliseconds maxPause)
    : fetch_(std::move(fetch)), renewed_(std::move(renewed)), firstPause_(firstPause), maxPause_(maxPause) {}

HubTokenKeeper::~HubTokenKeeper() { Stop(); }

std::string HubTokenKeeper::Token() const {
  std::lock_guard guard(mutex_);
  return token_;
}

void HubTokenKeeper::Set(std::string token) {
  {
    std::lock_guard guard(mutex_);
    storeLocked(std::move(token));
  }
  // Called without the lock: mutex_ is not recursive, and a callback that reads Token() would
  // block on itself.
  if (renewed_) renewed_();
}

void HubTokenKeeper::storeLocked(std::string token) {
  token_ = std::move(token);
  ++generation_;
  changed_.notify_all();
}

std::uint64_t HubTokenKeeper::Generation() const {
  std::lock_guard guard(mutex_);
  return generation_;
}

void HubTokenKeeper::FetchFirst(FirstRound round) { startTask(std::move(round)); }

void HubTokenKeeper::RequestRenewal() { startTask(std::nullopt); }

void HubTokenKeeper::startTask(std::optional<FirstRound> round) {
  if (!fetch_) return;
  std::lock_guard guard(mutex_);
  // A request made during a fetch is dropped together with its round; the running fetch stands in
  // for it.
  if (renewing_) return;
  renewing_ = true;
  if (task_.joinable()) {
    // The previous fetch has finished (renewing_ was false): collect its thread.
    task_.request_stop();
    task_.join();
  }
  task_ = std::jthread([this, round = std::move(round)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "vz-token");
    renew(stop, round);
  });
}

void HubTokenKeeper::renew(std::stop_token stop, const std::optional<FirstRound>& round) {
  if (round) {
    if (round->prepare) round->prepare(stop);
  } else {
    spdlog::info("<token> Asking the cloud bridge for a new hub token");
  }
  Backoff backoff(firstPause_, maxPause_);
  bool inFirstRound = round.has_value();
  int failures = 0;
  while (!stop.stop_requested()) {
    auto token = fetch_();
    if (token) {
      {
        // The new token and the end of the fetch show together: a sender woken by the
        // token whose post is refused again may ask for the next renewal at once.
        std::lock_guard guard(mutex_);
        renewing_ = false;
        storeLocked(std::move(*token));
      }
      if (renewed_) renewed_();
      return;
    }
    std::chrono::milliseconds pause;
    if (inFirstRound) {
      ++failures;
      const bool wrongAnswer = token.error().Code() != quop::ErrorCode::TimedOut;
      // With 3 attempts, two time-outs each wait round->pause; the third calls `failed` and
      // changes to the backoff. An error other than a time-out does so at once. Fetching continues
      // either way.
      if (failures >= round->attempts || wrongAnswer) {
        inFirstRound = false;
        if (wrongAnswer) spdlog::error("<token> No hub token from the cloud bridge: {}", token.error().Text());
        if (round->failed) round->failed();
      }
      pause = inFirstRound ? round->pause : backoff.Next();
    } else {
      spdlog::error("<token> No hub token from the cloud bridge: {}", token.error().Text());
      pause = backoff.Next();
    }
    std::unique_lock lock(mutex_);
    // The predicate stays false, so a token stored through Set does not shorten the pause; a stop
    // does.
    changed_.wait_for(lock, stop, pause, [] { return false; });
  }
  std::lock_guard guard(mutex_);
  renewing_ = false;
}

bool HubTokenKeeper::WaitForNewer(std::uint64_t generation, std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Tested before waiting: a generation that is already newer returns true at once.
  return changed_.wait_for(lock, stop, timeout, [&] { return generation_ > generation; });
}

void HubTokenKeeper::Stop() {
  std::jthread task;
  {
    std::lock_guard guard(mutex_);
    // Moved out under the lock but joined outside it, because renew needs mutex_ to finish and a
    // join holding it would never return.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

}  // namespace app
