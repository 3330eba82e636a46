// HubTokenKeeper: the one owner of the hub token that uploads carry: its first fetch at
// start-up and its renewal.
//
// FetchFirst starts a background task that prepares (the wait for internet access), then
// asks the cloud bridge up to `attempts` times with a fixed pause; when the round fails it
// says so once and goes on as renewal does. When asked for renewal (the endpoint refused
// the token), the task asks again and again, waiting 1 s at first and doubling up to
// 5 min, until it gets an answer. With a dev token from the configuration there is no
// `fetch` and renewal does nothing: the token is simply used again. Every token stored
// (Set, or a fetch) is announced through `renewed`.
//
// Threads: every operation may be called from any thread; the renewal task is named
// "vz-token" and is stopped and joined by Stop or the destructor. The token is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "quop/errors.h"

namespace app {

class HubTokenKeeper {
 public:
  // One attempt to get a token from the cloud bridge.
  using FetchFunc = std::function<quop::Result<std::string>()>;
  // Called with each token stored, on the thread that stored it.
  using RenewedFunc = std::function<void()>;

  // The first fetch at start-up.
  struct FirstRound {
    std::function<void(std::stop_token)> prepare;  // before the first request; may be empty
    int attempts = 15;
    std::chrono::milliseconds pause{std::chrono::seconds(15)};  // after each failed attempt
    // Called once when every attempt failed, or an answer was wrong (no time-out).
    std::function<void()> failed;
  };

  HubTokenKeeper(FetchFunc fetch, RenewedFunc renewed, std::chrono::milliseconds firstPause = std::chrono::seconds(1),
                 std::chrono::milliseconds maxPause = std::chrono::minutes(5));
  ~HubTokenKeeper();
  HubTokenKeeper(const HubTokenKeeper&) = delete;
  HubTokenKeeper& operator=(const HubTokenKeeper&) = delete;

  std::string Token() const;
  void Set(std::string token);
  // Counts the tokens set so far; a later value means a newer token.
  std::uint64_t Generation() const;

  // Starts the first fetch; nothing when there is nothing to fetch from or a fetch runs.
  void FetchFirst(FirstRound round);
  // Starts renewal unless it runs already or there is nothing to fetch from.
  void RequestRenewal();
  // Whether RequestRenewal can get a new token (false for a dev token: nothing to fetch from).
  bool Renews() const { return static_cast<bool>(fetch_); }
  // Waits until a token newer than `generation` is set; false after `timeout` or on stop.
  bool WaitForNewer(std::uint64_t generation, std::chrono::milliseconds timeout, std::stop_token stop);

  void Stop();

 private:
  void startTask(std::optional<FirstRound> round);
  void renew(std::stop_token stop, const std::optional<FirstRound>& round);
  // Stores a new token and wakes its waiters; the caller holds mutex_.
  void storeLocked(std::string token);

  const FetchFunc fetch_;
  const RenewedFunc renewed_;
  const std::chrono::milliseconds firstPause_;
  const std::chrono::milliseconds maxPause_;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable_any changed_;
  std::string token_;
  std::uint64_t generation_ = 0;
  bool renewing_ = false;
  std::jthread task_;
};

}  // namespace app
