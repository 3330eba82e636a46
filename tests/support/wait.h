// The three ways a test lets time pass.
//
// WaitUntil waits for something to happen: it polls `condition` until it holds or the
// deadline passes, and says which. Every wait for an outcome goes through it (or through
// a fixture's own wait, which is built on it), so that a slow machine makes a test slower,
// never wrong, and a fault makes it fail at the deadline instead of hanging.
//
// NothingHappensFor shows that something does NOT happen, within a bounded quiet
// window: it watches `happened` for the whole `window` and failing as soon as it holds.
// The window is a bound chosen for the behaviour under test (a retry pause, a time-out).
//
// LetTimePass is for a duration that is itself the input under test: a connection left
// idle past its keep time, the pace of a load, a slow callback. It waits for nothing.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return endpoint.Requests().size() >= 2; }, 20s));
//   EXPECT_TRUE(testsupport::NothingHappensFor(1500ms, [&] { return !endpoint.Requests().empty(); }));
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits with a bounded deadline until `condition` holds; polls every 5 ms. Returns whether
// it held.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A quiet window: true when `happened` stays false for the whole `window` (polled every
// 5 ms, and once more at its end); false as soon as it holds.
template <class Condition>
bool NothingHappensFor(std::chrono::milliseconds window, Condition happened) {
  return !WaitUntil(happened, window) && !happened();
}

// A duration that the behaviour under test is given as its input; see above.
inline void LetTimePass(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace testsupport
