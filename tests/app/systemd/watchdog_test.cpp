// Watchdog: keep-alives only while every watched task beats, and the keeper task that
// sends them on its own.
#include "src/systemd/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"

namespace {

using namespace std::chrono_literals;
using app::Watchdog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WatchdogTest, KeepAlivesStopWhileAWatchedTaskIsSilentAndResumeWhenItBeats) {
  testsupport::LogCapture log;
  std::atomic<int> sent{0};
  Watchdog watchdog([&] { ++sent; });
  constexpr auto maxSilence = 50ms;

  // Nothing watched: alive.
  EXPECT_TRUE(watchdog.KeepAliveIfAlive(maxSilence));
  auto sender = watchdog.Register("sender");
  auto mainLoop = watchdog.Register("main loop");
  EXPECT_TRUE(watchdog.KeepAliveIfAlive(maxSilence));
  EXPECT_EQ(sent, 2);

  // Only the main loop beats: the sender falls silent and holds the keep-alives back.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        mainLoop->Beat();
        return !watchdog.Silent(maxSilence).empty();
      },
      5s));
  EXPECT_THAT(watchdog.Silent(maxSilence), ElementsAre("sender"));
  EXPECT_FALSE(watchdog.KeepAliveIfAlive(maxSilence));
  EXPECT_FALSE(watchdog.KeepAliveIfAlive(maxSilence));
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(log.Count("<watchdog> No sign of life from sender; keep-alives withheld"), 1u);

  sender->Beat();
  mainLoop->Beat();
  EXPECT_TRUE(watchdog.KeepAliveIfAlive(maxSilence));

  // A task that ended is no longer watched.
  sender.reset();
  mainLoop.reset();
  EXPECT_THAT(watchdog.Silent(0ms), IsEmpty());
  EXPECT_TRUE(watchdog.KeepAliveIfAlive(0ms));
}

TEST(WatchdogTest, KeeperSendsKeepAlivesUntilStopped) {
  std::atomic<int> sent{0};
  Watchdog watchdog([&] { ++sent; });
  auto task = watchdog.Register("task");
  watchdog.Start(40ms);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        task->Beat();
        return sent >= 3;
      },
      5s));
  watchdog.Stop();
  const int afterStop = sent;
  watchdog.Stop();
  EXPECT_EQ(sent, afterStop);
}

}  // namespace
