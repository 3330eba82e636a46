// Watchdog: keeps the service manager's watchdog fed while the tasks that must not hang
// show that they are alive.
//
// A task that must not hang holds a Heartbeat and beats it at least once per
// kBeatPeriod, also while idle (it waits in bounded slices). The keeper task sends a
// keep-alive every quarter of the manager's time-out, but only while every registered
// heartbeat has beaten within half of it (two beat periods at least): a task that hangs
// stops the keep-alives, and the manager restarts the service. A task that ends drops
// its Heartbeat and is no longer watched.
//
// Threads: Register and Beat from any task; Start and Stop by the owner. The registry is
// guarded by its mutex; a beat is one atomic store.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {

class Watchdog {
 public:
  // The longest a watched task should go without a beat.
  static constexpr std::chrono::seconds kBeatPeriod{5};

  class Heartbeat {
   public:
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    void Beat();

   private:
    friend class Watchdog;
    struct Entry;
    Heartbeat(Watchdog& owner, std::shared_ptr<Entry> entry);
    Watchdog& owner_;
    std::shared_ptr<Entry> entry_;
  };

  // The function that sends one keep-alive; Notifier::Watchdog by default.
  using KeepAlive = std::function<void()>;

  explicit Watchdog(KeepAlive keepAlive);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The process's watchdog, which the service's tasks beat.
  static Watchdog& Process();

  // Watches the calling task under `name` from now on, until the Heartbeat is dropped.
  // The Heartbeat must not outlive this Watchdog.
  [[nodiscard]] std::unique_ptr<Heartbeat> Register(std::string name);

  // The names of the heartbeats that have not beaten within `maxSilence`.
  std::vector<std::string> Silent(std::chrono::steady_clock::duration maxSilence) const;

  // Sends one keep-alive when no heartbeat has been silent for longer than `maxSilence`;
  // true when it was sent. The keeper task calls it every quarter of the time-out.
  bool KeepAliveIfAlive(std::chrono::steady_clock::duration maxSilence);

  // Starts the keeper task for the manager's `timeout`. Ignored while it runs.
  void Start(std::chrono::microseconds timeout);
  // Stops and joins the keeper task. Idempotent.
  void Stop();

 private:
  void keep(const std::stop_token& stop, std::chrono::microseconds timeout);
  void unregister(const std::shared_ptr<Heartbeat::Entry>& entry);

  const KeepAlive keepAlive_;
  std::atomic<bool> reportedSilence_{false};
  mutable std::mutex mutex_;  // guards entries_ and keeper_
  std::vector<std::shared_ptr<Heartbeat::Entry>> entries_;
  std::jthread keeper_;
};

}  // namespace app
