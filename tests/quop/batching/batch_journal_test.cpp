// The open batch's journal: what reaches its files and when, the segments a stream's cuts
// seal, and the recovery of what a crash or a power cut left behind.
#include "quop/batching/batch_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quop/batching/streams.h"
#include "quop/message.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace quop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

QuopMessage report(int n) {
  auto decoded = NewMessageFromBytes(R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" +
                                     std::to_string(n) + R"(,"uid":"u-)" + std::to_string(n) + R"("})");
  EXPECT_TRUE(decoded.message);
  return decoded.message ? *decoded.message : QuopMessage{};
}

std::vector<std::string> segmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<BatchJournal> openJournal(const std::string& dir) {
  auto journal = BatchJournal::Open(dir, 1s);
  EXPECT_TRUE(journal) << journal.error().Text();
  return journal ? *journal : nullptr;
}

TEST(BatchJournal, TheOpenBatchReachesItsFileOnWriteAndEachCutSealsASegment) {
  testsupport::TempDir dir("quop-journal");
  auto journal = openJournal(dir.Path());
  auto stream = NewBufferedStream(2, 0, false);
  stream->AttachJournal(journal);
  auto sink = stream->ConfigureChannelSink(10);

  stream->EnqueueMessage(kMeterTopic, report(1));
  // Collected only: nothing is on the disk before the write that precedes the broker's ack.
  EXPECT_TRUE(segmentFiles(dir.Path()).empty());
  journal->Write();
  ASSERT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000001.json"});
  const std::string first = testsupport::ReadTextFile(dir / "00000000000000000001.json");
  EXPECT_EQ(first.find("\"uid\":\"u-1\""), first.rfind("\"uid\""));
  EXPECT_EQ(first.back(), '\n');

  // The third report cuts the batch of two and opens the next segment.
  stream->EnqueueMessage(kMeterTopic, report(2));
  stream->EnqueueMessage(kMeterTopic, report(3));
  journal->Write();
  auto batch = sink->receive_for(1s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, 2u);
  EXPECT_EQ(batch->segment, 1u);
  const std::string sealed = testsupport::ReadTextFile(dir / "00000000000000000001.json");
  EXPECT_EQ(std::count(sealed.begin(), sealed.end(), '\n'), 2);
  const std::string open = testsupport::ReadTextFile(dir / "00000000000000000002.json");
  EXPECT_NE(open.find("\"uid\":\"u-3\""), std::string::npos);
  EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 1);

  journal->Release(batch->segment);
  EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000002.json"});
  EXPECT_EQ(journal->Bytes(), open.size());

  // A cut of an empty batch seals nothing.
  stream->FlushBuffer();
  stream->FlushBuffer();
  ASSERT_TRUE(sink->receive_for(1s));
  batch = sink->receive_for(1s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages, 0u);
  EXPECT_EQ(batch->segment, 0u);
}

TEST(BatchJournal, LineEndsInsideAReportStayInsideItsRecord) {
  testsupport::TempDir dir("quop-journal");
  auto journal = openJournal(dir.Path());
  auto stream = NewBufferedStream(10, 0, false);
  stream->AttachJournal(journal);
  for (const char* payload : {R"({"type":"evt.a","serv":"meter_elec","val_t":"object","val":{
  "note": "two\nlines"
},"uid":"n-1"})",
                              R"({"type":"evt.b","serv":"meter_elec","val_t":"string","val":"x\ny\r\n","uid":"n-2"})"}) {
    auto decoded = NewMessageFromBytes(payload);
    ASSERT_TRUE(decoded.message) << payload;
    stream->EnqueueMessage(kMeterTopic, *decoded.message);
  }
  stream->FlushBuffer();
  const auto recovered = openJournal(dir.Path())->Recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].messages, 2u);
}

TEST(BatchJournal, RecoveryTakesTheWholeRecordsOfEverySegmentInOrder) {
  testsupport::TempDir dir("quop-journal");
  const std::string a = R"({"type":"evt.meter.report","uid":"a"})";
  const std::string b = R"({"type":"evt.meter.report","uid":"b"})";
  const std::string c = R"({"type":"evt.meter.report","uid":"c"})";
  writeFile(dir / "00000000000000000007.json", a + "\n" + b + "\n");
  // A power cut in the middle of a write: the last record has no line end.
  writeFile(dir / "00000000000000000012.json", c + "\n" + R"({"type":"evt.met)");
  // Zeros where the file system had extended the file but not written it, then a torn end.
  writeFile(dir / "00000000000000000013.json", std::string(5, '\0') + "\n" + R"({"uid")");
  writeFile(dir / "notes.txt", "not a segment\n");

  testsupport::LogCapture log;
  auto journal = openJournal(dir.Path());
  const auto recovered = journal->Recover();

  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].segment, 7u);
  EXPECT_EQ(recovered[0].batchText, "[" + a + "," + b + "]");
  EXPECT_EQ(recovered[0].messages, 2u);
  EXPECT_EQ(recovered[1].segment, 12u);
  EXPECT_EQ(recovered[1].batchText, "[" + c + "]");
  EXPECT_TRUE(log.Contains("<journal> Dropped a torn last record of 16 bytes from 00000000000000000012.json"));
  EXPECT_TRUE(log.Contains("<journal> Dropped 6 bytes of records that are not JSON from 00000000000000000013.json"));
  // A segment without a whole record is gone; the others stay until released.
  EXPECT_FALSE(fs::exists(dir / "00000000000000000013.json"));
  EXPECT_TRUE(fs::exists(dir / "00000000000000000012.json"));

  // New batches take sequences after the ones found.
  journal->Append(R"({"uid":"d"})");
  journal->Write();
  EXPECT_TRUE(fs::exists(dir / "00000000000000000014.json"));
  journal->Release(7);
  journal->Release(12);
  EXPECT_EQ(segmentFiles(dir.Path()), (std::vector<std::string>{"00000000000000000014.json", "notes.txt"}));
}

TEST(BatchJournal, AnUnusableFolderIsAnError) {
  testsupport::TempDir dir("quop-journal");
  writeFile(dir / "file", "x");
  EXPECT_FALSE(BatchJournal::Open(dir / "file", 1s));
  EXPECT_FALSE(BatchJournal::Open(dir / "file/sub", 1s));
}

}  // namespace
}  // namespace quop
