// HubTokenKeeper: the hub token that uploads carry, and its renewal.
//
// When asked (no token at start-up, or the endpoint refused the token), a background
// task asks the cloud bridge again and again, waiting 1 s at first and doubling up to
// 5 min, until it gets an answer. With a dev token from the configuration there is no
// `fetch` and renewal does nothing: the token is simply used again.
//
// Threads: every operation may be called from any thread; the renewal task is named
// "vz-token" and is stopped and joined by Stop or the destructor. The token is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "quop/errors.h"

namespace app {

class HubTokenKeeper {
 public:
  // One attempt to get a token from the cloud bridge.
  using FetchFunc = std::function<quop::Result<std::string>()>;
  // Called on the renewal task with each token it obtained.
  using RenewedFunc = std::function<void()>;

  HubTokenKeeper(FetchFunc fetch, RenewedFunc renewed, std::chrono::milliseconds firstPause = std::chrono::seconds(1),
                 std::chrono::milliseconds maxPause = std::chrono::minutes(5));
  ~HubTokenKeeper();
  HubTokenKeeper(const HubTokenKeeper&) = delete;
  HubTokenKeeper& operator=(const HubTokenKeeper&) = delete;

  std::string Token() const;
  void Set(std::string token);
  // Counts the tokens set so far; a later value means a newer token.
  std::uint64_t Generation() const;

  // Starts renewal unless it runs already or there is nothing to fetch from.
  void RequestRenewal();
  // Waits until a token newer than `generation` is set; false after `timeout` or on stop.
  bool WaitForNewer(std::uint64_t generation, std::chrono::milliseconds timeout, std::stop_token stop);

  void Stop();

 private:
  void renew(std::stop_token stop);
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
