// StatusReporter: the status line goes out at start and on every change, and the same
// line is logged at info level every interval.
#include "src/status/status_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"

namespace {

using namespace std::chrono_literals;
using app::ServiceStatus;
using app::StatusReporter;
using ::testing::HasSubstr;

class StatusReporterTest : public ::testing::Test {
 protected:
  // Returns a copy made under the lock, so a test can examine the lines while the reporter goes on
  // adding to the vector.
  std::vector<std::string> pushed() const {
    std::lock_guard guard(mutex_);
    return pushed_;
  }
  // Looks at the newest line only. That suffices because a line stays the newest until the test
  // changes the status again.
  bool waitForPush(const std::string& fragment) const {
    return testsupport::WaitUntil(
        [&] {
          const auto texts = pushed();
          return !texts.empty() && texts.back().find(fragment) != std::string::npos;
        },
        5s);
  }
  app::StatusReporterOptions options(std::chrono::milliseconds logInterval) {
    // The callback captures the fixture, so a reporter must end before the fixture does. The tests
    // ensure this by keeping it as a local variable.
    return {.pushPeriod = 5ms, .logInterval = logInterval, .push = [this](std::string_view text) {
              std::lock_guard guard(mutex_);
              pushed_.emplace_back(text);
            }};
  }

  ServiceStatus status_;
  mutable std::mutex mutex_;  // guards pushed_
  std::vector<std::string> pushed_;
};

TEST_F(StatusReporterTest, PushesTheLineAtStartAndOnEveryChange) {
  // An interval of one hour keeps the periodic logging out of this test.
  StatusReporter reporter(status_, options(1h));
  ASSERT_TRUE(waitForPush("readings received: 0,"));
  status_.ReadingsReceived(7);
  // Each change waits for its push before the next is made. Two changes within one 5 ms period
  // could otherwise go out as a single line, and the count of three below would fail.
  ASSERT_TRUE(waitForPush("readings received: 7,"));
  status_.RecordError("HTTP publish error. Err:refused");
  ASSERT_TRUE(waitForPush("last error: HTTP publish error. Err:refused"));
  // Stopped before counting, so that no push can follow the copy taken below.
  reporter.Stop();

  // Unchanged lines are not sent again.
  const auto texts = pushed();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "readings received: 0, batches posted: 0, batches waiting: 0, last post: never, last error: none");
}

TEST_F(StatusReporterTest, LogsTheLineEveryInterval) {
  testsupport::LogCapture log;
  // Counted before the reporter exists, so its first logged line already says 2; the later call
  // brings it to 3.
  status_.ReadingsReceived(2);
  StatusReporter reporter(status_, options(30ms));
  EXPECT_TRUE(log.WaitFor("<status> readings received: 2, batches posted: 0, batches waiting: 0, last post: never, "
                          "last error: none"));
  status_.ReadingsReceived(1);
  EXPECT_TRUE(log.WaitFor("<status> readings received: 3,"));
  // Lines from other components may be captured too, so only those tagged <status> are held to the
  // info level.
  for (const auto& line : log.Lines()) {
    if (line.text.find("<status>") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::info);
    }
  }
}

TEST_F(StatusReporterTest, LogsNothingBeforeTheFirstInterval) {
  testsupport::LogCapture log;
  StatusReporter reporter(status_, options(1h));
  // The push proves that the reporter was at work, so the missing log line is not just a reporter
  // that never ran.
  ASSERT_TRUE(waitForPush("readings received: 0,"));
  reporter.Stop();
  EXPECT_FALSE(log.Contains("<status>"));
}

}  // namespace
