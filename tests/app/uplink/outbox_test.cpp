// The outbox on a real directory: order, what a new process finds, the size bound, a disk
// that refuses writes, and batches set aside.
#include "src/uplink/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quop/batching/compressor.h"
#include "quop/utils/drop_count.h"
#include "quop/utils/files.h"
#include "tests/support/gzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A batch of `readings` messages whose uids start with `tag`.
quop::ByteBlock batchOf(const std::string& tag, int readings) {
  std::string text = "[";
  for (int i = 0; i < readings; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"evt.meter.report","val":{"a":[1,2],"b":"x,]"},"uid":")" + tag + std::to_string(i) + "\"}";
  }
  return testsupport::Gzip(text + "]");
}

std::string textOf(const quop::ByteBlock& block) {
  return std::string(block.begin(), block.end());
}

// Takes every batch out, oldest first, and returns their bytes.
std::vector<quop::ByteBlock> drain(Outbox& outbox) {
  std::vector<quop::ByteBlock> out;
  std::stop_source stop;
  while (outbox.Waiting() > 0) {
    auto batch = outbox.Oldest(stop.get_token());
    if (!batch) break;
    out.push_back(batch->bytes);
    outbox.Remove(batch->sequence);
  }
  return out;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  }
  return names;
}

TEST(OutboxTest, BatchesLeaveOldestFirstAndSurviveANewProcess) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  {
    Outbox outbox(path);
    for (const char* tag : {"a", "b", "c"}) outbox.Push(batchOf(tag, 2));
    EXPECT_EQ(outbox.Waiting(), 3u);
    EXPECT_EQ(filesIn(path).size(), 3u);
  }
  // What an interrupted write leaves behind is not a batch, in either naming.
  ASSERT_TRUE(quop::WriteFile(path + "/00000000000000000009.batch.tmp", "half", 0600));
  ASSERT_TRUE(quop::WriteFile(path + "/00000000000000000010.batch.Xy12ab", "half", 0600));

  Outbox reopened(path);
  EXPECT_EQ(reopened.Waiting(), 3u);
  reopened.Push(batchOf("d", 1));
  const auto batches = drain(reopened);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0], batchOf("a", 2));
  EXPECT_EQ(batches[1], batchOf("b", 2));
  EXPECT_EQ(batches[2], batchOf("c", 2));
  EXPECT_EQ(batches[3], batchOf("d", 1));
  EXPECT_TRUE(filesIn(path).empty());
}

TEST(OutboxTest, AFullOutboxDropsTheOldestBatchAndSaysHowManyReadingsWereLost) {
  testsupport::TempDir dir("vz-outbox");
  const auto first = batchOf("a", 3);
  const auto second = batchOf("b", 4);
  const auto third = batchOf("c", 5);
  testsupport::LogCapture logs;
  Outbox outbox(dir / "outbox", OutboxLimits{first.size() + second.size() + third.size() - 1});
  const std::uint64_t droppedBefore = quop::DroppedMessages();
  outbox.Push(first);
  outbox.Push(second);
  EXPECT_FALSE(logs.Contains("Outbox full"));
  outbox.Push(third);

  EXPECT_TRUE(logs.Contains("dropped the oldest batch, 3 readings lost"));
  EXPECT_EQ(quop::DroppedMessages() - droppedBefore, 3u);
  EXPECT_EQ(drain(outbox), (std::vector<quop::ByteBlock>{second, third}));
}

TEST(OutboxTest, ADiskThatRefusesWritesKeepsBatchesInMemoryUpToItsBound) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  testsupport::LogCapture logs;
  const auto a = batchOf("a", 1);
  Outbox outbox(path, OutboxLimits{1 << 20, 2 * a.size()});
  outbox.Push(a);
  // The folder gives way to a plain file: every later write fails.
  fs::remove_all(path);
  ASSERT_TRUE(quop::WriteFile(path, "not a folder", 0600));

  outbox.Push(batchOf("b", 1));
  EXPECT_TRUE(logs.Contains("<outbox> Can't write batch to"));
  EXPECT_TRUE(logs.Contains("Batch kept in memory"));
  outbox.Push(batchOf("c", 1));
  outbox.Push(batchOf("d", 2));
  EXPECT_TRUE(logs.Contains("the memory bound is reached, 2 readings lost"));

  // The batch whose file went is reported lost; the ones in memory still go out in order.
  const auto left = drain(outbox);
  EXPECT_TRUE(logs.Contains("<outbox> Batch lost:"));
  EXPECT_EQ(left, (std::vector<quop::ByteBlock>{batchOf("b", 1), batchOf("c", 1)}));
}

TEST(OutboxTest, RejectedBatchesAreSetAsideWithinTheirBound) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  const auto a = batchOf("a", 1);
  Outbox outbox(path, OutboxLimits{1 << 20, 1 << 20, a.size() + a.size() / 2});
  std::stop_source stop;
  for (const char* tag : {"a", "b", "c"}) {
    outbox.Push(batchOf(tag, 1));
    auto batch = outbox.Oldest(stop.get_token());
    ASSERT_TRUE(batch);
    outbox.Reject(batch->sequence);
  }
  EXPECT_EQ(outbox.Waiting(), 0u);
  // Only the newest fits the bound.
  const auto kept = filesIn(path + "/rejected");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(quop::ReadFile(path + "/rejected/" + kept[0]).value(), textOf(batchOf("c", 1)));
}

TEST(OutboxTest, OldestWaitsForABatchAndGivesUpOnStop) {
  testsupport::TempDir dir("vz-outbox");
  Outbox outbox(dir / "outbox");
  std::stop_source stop;
  std::optional<OutboxBatch> got{OutboxBatch{}};
  std::jthread waiter([&] { got = outbox.Oldest(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace app
