// ServiceStatus: the status line from fresh to busy, and the last error kept to one
// bounded line.
#include "src/status/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using app::ServiceStatus;
using ::testing::EndsWith;

TEST(ServiceStatusTest, TextReportsEveryCounter) {
  std::uint64_t dropped = 0;
  // The source is a callback over a local variable, so the test can change the count later without
  // telling the status object.
  ServiceStatus status([&] { return dropped; });
  // With zero drops the "messages dropped" field is left out altogether, while the other counters
  // show their zeros.
  EXPECT_EQ(status.Text(),
            "readings received: 0, batches posted: 0, batches waiting: 0, last post: never, last error: none");

  // Calls add up, they do not replace: 3 + 2 gives the 5 expected below.
  status.ReadingsReceived(3);
  status.ReadingsReceived(2);
  // The first post is at 10:00:01.5 and the second at 10:15:00. Both count, and only the second
  // shows as the last post.
  status.BatchPosted(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + std::chrono::hours(10) +
                     std::chrono::milliseconds(1500));
  status.BatchPosted(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + std::chrono::hours(10) +
                     std::chrono::minutes(15));
  std::uint64_t waiting = 4;
  // Until this source is set the text reports 0 waiting batches.
  status.SetOutboxWaitingSource([&] { return waiting; });
  status.RecordError("HTTP publish error. Err:timed out");
  EXPECT_EQ(status.Text(),
            "readings received: 5, batches posted: 2, batches waiting: 4, last post: 2026-05-01 10:15:00 UTC, "
            "last error: HTTP publish error. Err:timed out");

  // The sources are asked again for each text, so changing the locals is enough. The dropped field
  // now appears, between the waiting batches and the last post.
  waiting = 0;
  dropped = 7;
  EXPECT_THAT(status.Text(), ::testing::HasSubstr("batches waiting: 0, messages dropped: 7, last post: "));
}

TEST(ServiceStatusTest, RefusedSubscriptionsShowWhileThereAreAny) {
  std::uint64_t dropped = 0;
  std::uint64_t refused = 0;
  ServiceStatus status([&] { return dropped; });
  status.SetSubscriptionsRefusedSource([&] { return refused; });
  EXPECT_THAT(status.Text(), ::testing::HasSubstr("batches waiting: 0, last post: never"));

  refused = 2;
  EXPECT_THAT(status.Text(), ::testing::HasSubstr("batches waiting: 0, subscriptions refused: 2, last post: never"));
  dropped = 7;
  // Optional fields keep a fixed order: dropped messages come before refused subscriptions,
  // although the refusals arose first here.
  EXPECT_THAT(status.Text(),
              ::testing::HasSubstr("batches waiting: 0, messages dropped: 7, subscriptions refused: 2, last post: "));
  // Granted at last: the field goes again.
  refused = 0;
  EXPECT_THAT(status.Text(), ::testing::HasSubstr("messages dropped: 7, last post: "));
}

TEST(ServiceStatusTest, StorageErrorsShowOnceThereIsOne) {
  std::uint64_t faults = 0;
  std::uint64_t refused = 1;
  // The second constructor argument supplies the storage errors. With faults still 0 the first
  // check finds no such field, and at 3 it appears between the dropped messages and the refusals.
  ServiceStatus status([] { return 7; }, [&] { return faults; });
  status.SetSubscriptionsRefusedSource([&] { return refused; });
  EXPECT_THAT(status.Text(), ::testing::HasSubstr("messages dropped: 7, subscriptions refused: 1, last post: "));
  faults = 3;
  EXPECT_THAT(status.Text(),
              ::testing::HasSubstr("messages dropped: 7, storage errors: 3, subscriptions refused: 1, last post: "));
}

TEST(ServiceStatusTest, LastErrorIsOneBoundedLine) {
  ServiceStatus status;
  // Each line-end character becomes one blank, so "\r\n" leaves two. "first second  " is then 14
  // characters long, and the limit of 200 leaves room for 186 of the 500 x.
  status.RecordError("first\nsecond\r\n" + std::string(500, 'x'));
  const std::string text = status.Text();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_THAT(text, EndsWith("last error: first second  " + std::string(200 - 14, 'x')));
}

TEST(ServiceStatusTest, CountsReadingsFromManyTasks) {
  ServiceStatus status;
  {
    // The jthreads join when this block ends, so all 4 x 1000 additions are done before the count
    // is read. Calling Text() in the loop mixes reads with the writes of the other tasks.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          status.ReadingsReceived(1);
          (void)status.Text();
        }
      });
    }
  }
  // The comma marks the end of the number, so 40000 would not pass.
  EXPECT_THAT(status.Text(), ::testing::StartsWith("readings received: 4000,"));
}

}  // namespace
