// Channel<T>: the one queue type of the library and the application.
//
// A channel of capacity 0 is a hand-off: a send completes only when a receiver takes
// the value. A channel of capacity N > 0 holds at most N values; a send into a full
// channel waits for room (`send`), waits for a bounded time (`send_for`) or gives up at
// once (`try_send`). `close` wakes every waiter; sends into a closed channel fail and
// receivers drain what is left, then get an empty optional.
//
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quop {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until the value is accepted; false when the channel is (or gets) closed.
  bool send(T value) { return sendUntil(std::move(value), std::nullopt); }

  // As send, but gives up after `timeout`; false on time-out or close.
  template <class Rep, class Period>
  bool send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    return sendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // As send_for on a channel of capacity N > 0, but a value that was not accepted (time-out
  // or close) stays with the caller.
  template <class Rep, class Period>
  bool offer_for(T& value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    if (!waitUntil(writable_, lock, deadline, [&] { return closed_ || hasRoom(); }) || closed_) return false;
    items_.push_back(Item{nextTicket_++, std::move(value)});
    readable_.notify_one();
    return true;
  }

  // Accepts the value only if that needs no waiting (for a hand-off: a receiver waits).
  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || !hasRoom()) return false;
    items_.push_back(Item{nextTicket_++, std::move(value)});
    readable_.notify_one();
    return true;
  }

  // Waits for the next value; empty once the channel is closed and drained.
  std::optional<T> receive() { return receiveUntil(std::nullopt); }

  // As receive, but empty also when nothing arrived within `timeout`.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return receiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  struct Item {
    std::uint64_t ticket;
    T value;
  };

  // For a hand-off the "room" is a receiver that is waiting and not yet served.
  bool hasRoom() const {
    return capacity_ == 0 ? items_.size() < waitingReceivers_ : items_.size() < capacity_;
  }

  template <class Predicate>
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 const Deadline& deadline, Predicate ready) {
    if (!deadline) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, *deadline, ready);
  }

  bool sendUntil(T value, Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (!waitUntil(writable_, lock, deadline, [&] { return closed_ || hasRoom(); }) || closed_) {
      return false;
    }
    const std::uint64_t ticket = nextTicket_++;
    items_.push_back(Item{ticket, std::move(value)});
    readable_.notify_one();
    if (capacity_ > 0) return true;

    // Hand-off: wait until a receiver has taken this very value.
    const auto taken = [&] { return takenTickets_ > ticket; };
    if (waitUntil(taken_, lock, deadline, [&] { return taken() || closed_; }) && taken()) {
      return true;
    }
    if (taken()) return true;
    withdraw(ticket);
    return false;
  }

  void withdraw(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  std::optional<T> receiveUntil(Deadline deadline) {
    std::unique_lock lock(mutex_);
    ++waitingReceivers_;
    writable_.notify_all();
    const bool ready = waitUntil(readable_, lock, deadline, [&] { return closed_ || !items_.empty(); });
    --waitingReceivers_;
    if (!ready || items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    // Tickets leave the queue in order, so everything up to this one has been taken.
    takenTickets_ = item.ticket + 1;
    taken_.notify_all();
    writable_.notify_all();
    return std::move(item.value);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::condition_variable taken_;
  std::deque<Item> items_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t takenTickets_ = 0;
  std::size_t waitingReceivers_ = 0;
  bool closed_ = false;
};

}  // namespace quop
