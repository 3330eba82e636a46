// The outbox on a real directory: order, what a new process finds, the size bound, a disk
// that refuses writes or reads (failures injected into the process's own file calls),
// damaged batch files, batches set aside, names and keys.
#include "src/uplink/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quop/batching/compressor.h"
#include "quop/utils/drop_count.h"
#include "quop/utils/files.h"
#include "quop/utils/storage_faults.h"
#include "src/uplink/outbox_feeder.h"
#include "tests/support/gzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/storage_fault.h"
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
    auto batch = outbox.Oldest(stop.get_token(), 5s);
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
  std::ranges::sort(names);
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

// A failed write, file sync or folder sync: where the batch is left, said once per streak,
// counted, and said again when the disk works.
TEST(OutboxTest, AFailedWriteOrSyncIsSaidCountedAndNotTakenForStored) {
  struct Case {
    const char* name;
    const char* call;
    bool onFolder;  // the outbox folder itself, else the batch's temporary file
    int times;      // -1: every try
    Stored stored;
    std::uint64_t faults;  // counted over two pushes
  };
  const Case cases[] = {
      {"write of the file", "write", false, -1, Stored::NotOnDisk, 2},
      {"sync of the file", "fsync", false, -1, Stored::NotOnDisk, 2},
      // A folder sync that failed is not tried again and taken for done.
      {"folder sync, once", "fsync", true, 1, Stored::NotSynced, 1},
      {"folder sync, every try", "fsync", true, -1, Stored::NotSynced, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("vz-outbox");
    const std::string path = dir / "outbox";
    Outbox outbox(path);
    testsupport::LogCapture logs;
    const std::uint64_t faultsBefore = quop::StorageFaults();
    std::vector<Stored> results;
    {
      testsupport::StorageFault fault(
          c.call,
          [&](const std::string& p) {
            return c.onFolder ? p == path : p.starts_with(path + "/") && p.find(".batch.") != std::string::npos;
          },
          EIO, c.times);
      results.push_back(outbox.Push(batchOf("a", 1)));
      results.push_back(outbox.Push(batchOf("b", 1)));
      EXPECT_GT(fault.Hits(), 0u);
    }
    EXPECT_EQ(results[0], c.stored);
    EXPECT_EQ(quop::StorageFaults() - faultsBefore, c.faults);
    EXPECT_EQ(logs.Count("<outbox> Can't write batch to " + path + ": "), 1u);
    EXPECT_TRUE(logs.Contains(std::string(c.call) + " " + path)) << "the line names the file and the step";
    EXPECT_TRUE(logs.Contains("Input/output error"));
    EXPECT_EQ(outbox.Push(batchOf("c", 1)), Stored::OnDisk);
    EXPECT_TRUE(logs.Contains("<outbox> Storage of batch files works again after"));
    // Whatever the disk did, every batch goes out, in order.
    EXPECT_EQ(drain(outbox), (std::vector<quop::ByteBlock>{batchOf("a", 1), batchOf("b", 1), batchOf("c", 1)}));
  }
}

// The journal's copy of a batch whose outbox folder sync failed stays until a folder sync
// works again.
TEST(OutboxTest, TheFeederKeepsTheJournalCopyUntilAFolderSyncWorks) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  auto journal = quop::BatchJournal::Open(dir / "journal", 0ms);
  ASSERT_TRUE(journal);
  auto outbox = std::make_shared<Outbox>(path);
  OutboxFeeder feeder(outbox, *journal);
  auto queue = std::make_shared<quop::SinkChannel>(4);
  feeder.Start(queue);

  const auto cut = [&](const std::string& tag) {
    (*journal)->Append(R"({"uid":")" + tag + "\"}");
    (*journal)->Write();
    const std::uint64_t segment = (*journal)->Seal();
    queue->send(quop::StreamBatch{batchOf(tag, 1), 1, segment});
    return segment;
  };
  const auto segmentFile = [&](std::uint64_t segment) {
    return fs::exists(fs::path(dir / "journal") / fmt::format("{:020}.jz", segment));
  };
  std::uint64_t first = 0;
  {
    testsupport::StorageFault fault("fsync", [&](const std::string& p) { return p == path; }, EIO);
    first = cut("a");
    // The batch is in the outbox once renamed; its folder sync comes after.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return outbox->Waiting() == 1 && fault.Hits() > 0; }, 5s));
    testsupport::LetTimePass(100ms);  // a release would follow the failed sync at once
  }
  EXPECT_TRUE(segmentFile(first)) << "released on the strength of a failed folder sync";
  const std::uint64_t second = cut("b");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !segmentFile(first) && !segmentFile(second); }, 5s));
}

// A batch file that cannot be read stays and is read again after its back-off; the newer
// batches are not held up meanwhile.
TEST(OutboxTest, AnUnreadableBatchStaysAndIsReadAgainWhileNewerOnesGoOut) {
  struct Case {
    const char* call;
    int error;
  };
  for (const Case c : {Case{"open", EMFILE}, Case{"open", EIO}, Case{"read", EIO}}) {
    SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error));
    testsupport::TempDir dir("vz-outbox");
    const std::string path = dir / "outbox";
    OutboxLimits limits;
    limits.readRetry = 50ms;
    limits.maxReadRetry = 200ms;
    Outbox outbox(path, limits);
    testsupport::LogCapture logs;
    outbox.Push(batchOf("a", 1));
    outbox.Push(batchOf("b", 1));
    const std::string firstFile = path + "/" + filesIn(path).front();
    std::stop_source stop;
    std::optional<OutboxBatch> newer;
    {
      testsupport::StorageFault fault(c.call, [&](const std::string& p) { return p == firstFile; }, c.error);
      newer = outbox.Oldest(stop.get_token(), 5s);
      ASSERT_TRUE(newer);
      EXPECT_EQ(newer->bytes, batchOf("b", 1));
      outbox.Remove(newer->sequence);
      // Still unreadable: nothing is given out, and the file is not read at every turn.
      EXPECT_FALSE(outbox.Oldest(stop.get_token(), 300ms));
      EXPECT_LE(fault.Hits(), 4u);
      EXPECT_GE(fault.Hits(), 2u);
    }
    EXPECT_TRUE(fs::exists(firstFile));
    EXPECT_EQ(logs.Count("<outbox> Can't read batch " + firstFile), 1u);
    EXPECT_FALSE(logs.Contains("Batch lost"));
    const auto older = outbox.Oldest(stop.get_token(), 5s);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->bytes, batchOf("a", 1));
    EXPECT_TRUE(logs.Contains("<outbox> Storage of batch reads works again"));
  }
}

// A file that reads but is not a gzip of a JSON array is never posted: it moves to
// rejected/ as it was, with an error line.
TEST(OutboxTest, ADamagedBatchFileIsSetAsideAndNeverGivenOut) {
  const auto good = batchOf("a", 2);
  quop::ByteBlock flipped = good;
  flipped[flipped.size() / 2] ^= 0xff;
  const struct {
    const char* name;
    quop::ByteBlock bytes;
  } cases[] = {
      {"empty", {}},
      {"cut short", quop::ByteBlock(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"damaged gzip", flipped},
      {"not gzip", quop::ByteBlock{'[', '1', ']'}},
      {"an object", testsupport::Gzip(R"({"uid":"x"})")},
      {"broken JSON", testsupport::Gzip(R"([{"uid":"x"},)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("vz-outbox");
    const std::string path = dir / "outbox";
    fs::create_directories(path);
    const std::string text = textOf(c.bytes);
    ASSERT_TRUE(quop::WriteFile(path + "/00000000000000000001.batch", text, 0600));
    testsupport::LogCapture logs;
    Outbox outbox(path);
    outbox.Push(batchOf("b", 1));
    std::stop_source stop;
    const auto batch = outbox.Oldest(stop.get_token(), 5s);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->bytes, batchOf("b", 1));
    EXPECT_TRUE(logs.Contains("<outbox> Batch " + path + "/00000000000000000001.batch is not a gzip of a JSON array"));
    const auto aside = filesIn(path + "/rejected");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("00000000000000000001-"));
    EXPECT_EQ(quop::ReadFile(path + "/rejected/" + aside[0]).value(), text);
    EXPECT_EQ(outbox.Waiting(), 1u);
  }
  // An empty batch is sound: "[]", or "null" before the stream's first report.
  for (const char* text : {"[]", "null"}) {
    SCOPED_TRACE(text);
    testsupport::TempDir dir("vz-outbox");
    const std::string path = dir / "outbox";
    Outbox outbox(path);
    outbox.Push(testsupport::Gzip(text));
    std::stop_source stop;
    const auto batch = outbox.Oldest(stop.get_token(), 5s);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->bytes, testsupport::Gzip(text));
    EXPECT_TRUE(filesIn(path + "/rejected").empty());
  }
}

// Numbers go on past what rejected/ holds, and a move there never replaces a file.
TEST(OutboxTest, NamesAreNeverUsedTwiceAndNothingSetAsideIsReplaced) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  fs::create_directories(path + "/rejected");
  ASSERT_TRUE(quop::WriteFile(path + "/rejected/00000000000000000007.batch", "earlier", 0600));
  Outbox outbox(path);
  std::stop_source stop;

  outbox.Push(batchOf("a", 1));
  auto batch = outbox.Oldest(stop.get_token(), 5s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->sequence, 8u);
  // What a name taken already (by hand, or by a file system that brought it back) must not lose.
  const std::string taken = fmt::format("{:020}-{}.batch", batch->sequence, batch->key);
  ASSERT_TRUE(quop::WriteFile(path + "/rejected/" + taken, "taken", 0600));
  outbox.Reject(batch->sequence);

  std::map<std::string, std::string> aside;
  for (const auto& name : filesIn(path + "/rejected")) aside[name] = quop::ReadFile(path + "/rejected/" + name).value();
  EXPECT_EQ(aside, (std::map<std::string, std::string>{
                       {"00000000000000000007.batch", "earlier"},
                       {taken, "taken"},
                       {fmt::format("{:020}-{}.2.batch", batch->sequence, batch->key), textOf(batchOf("a", 1))}}));
  // A new process goes on past them too.
  Outbox reopened(path);
  reopened.Push(batchOf("b", 1));
  batch = reopened.Oldest(stop.get_token(), 5s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->sequence, 9u);
}

// Each batch's key is random, fixed when it enters the outbox and the same for a new
// process; a file named before keys existed gets one from its bytes, the same at every start.
TEST(OutboxTest, KeysAreRandomAndStayWithTheirBatch) {
  testsupport::TempDir dir("vz-outbox");
  const std::string path = dir / "outbox";
  fs::create_directories(path);
  ASSERT_TRUE(quop::WriteFile(path + "/00000000000000000001.batch", textOf(batchOf("old", 1)), 0600));
  ASSERT_TRUE(quop::WriteFile(path + "/00000000000000000002.batch", textOf(batchOf("old", 2)), 0600));
  const auto keysOf = [](Outbox& outbox) {
    std::map<std::uint64_t, std::string> keys;
    std::stop_source stop;
    while (outbox.Waiting() > 0) {
      auto batch = outbox.Oldest(stop.get_token(), 5s);
      if (!batch) break;
      keys[batch->sequence] = batch->key;
      outbox.Remove(batch->sequence);
    }
    return keys;
  };
  Outbox outbox(path);
  outbox.Push(batchOf("a", 1));
  outbox.Push(batchOf("a", 1));  // the same bytes as the one before
  // A second process finds the same files: a copy of the folder before the first drains it.
  const std::string copy = dir / "copy";
  fs::copy(path, copy, fs::copy_options::recursive);
  const auto first = keysOf(outbox);
  Outbox restarted(copy);
  EXPECT_EQ(keysOf(restarted), first);
  ASSERT_EQ(first.size(), 4u);
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> distinct;
  for (const auto& [sequence, key] : first) {
    EXPECT_TRUE(std::regex_match(key, hex)) << key;
    distinct.insert(key);
  }
  EXPECT_EQ(distinct.size(), 4u) << "equal bytes still get their own keys";
}

}  // namespace
}  // namespace app
