// The open batch's journal: what reaches its files and when, the segments a stream's cuts
// seal, and the recovery of what a crash or a power cut left behind.
#include "quop/batching/batch_journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quop/batching/segment_frames.h"
#include "quop/batching/streams.h"
#include "quop/message/message.h"
#include "quop/utils/storage_faults.h"
#include "tests/support/child_process.h"
#include "tests/support/hub_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"
#include "tests/support/wait.h"

namespace quop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::kMeterTopic;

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

// A segment file's records: the text of its whole frames.
std::string recordsOf(const std::string& path, std::uint64_t segment = 1) {
  return DecodeSegment(testsupport::ReadTextFile(path), segment).text;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<BatchJournal> openJournal(const std::string& dir) {
  auto journal = BatchJournal::Open(dir, 1s);
  EXPECT_TRUE(journal) << journal.error().Text();
  return journal ? *journal : nullptr;
}

// A segment file as a crash may leave it, the batch recovery keeps of it, and every
// "Dropped" line it logs (after "<journal> Dropped ").
struct RecoveryCase {
  const char* name;
  std::string file;
  std::string kept;
  std::vector<std::string> lines;
};

// `text` laid out with zeros up to a chunk, as the journal extends its files.
std::string laidOut(std::string text) {
  text.resize(BatchJournal::kChunkBytes, '\0');
  return text;
}

// A folder with one segment file `name` holding `file`: recovery keeps the batch `kept`, and
// its "Dropped" lines are `lines` (each after "<journal> Dropped ", in any order).
void expectRecovery(const std::string& name, const std::string& file, const std::string& kept,
                    std::vector<std::string> lines) {
  testsupport::TempDir dir("quop-journal");
  writeFile(dir / name, file);
  testsupport::LogCapture log;
  const auto recovered = openJournal(dir.Path())->Recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].batchText, kept);
  const std::string prefix = "<journal> Dropped ";
  std::vector<std::string> dropped;
  for (const auto& line : log.Lines()) {
    const auto at = line.text.find(prefix);
    if (at != std::string::npos) dropped.push_back(line.text.substr(at + prefix.size()));
  }
  std::sort(dropped.begin(), dropped.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(dropped, lines);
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
  ASSERT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000001.jz"});
  const std::string first = recordsOf(dir / "00000000000000000001.jz");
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
  const std::string sealed = recordsOf(dir / "00000000000000000001.jz");
  EXPECT_EQ(std::count(sealed.begin(), sealed.end(), '\n'), 2);
  const std::string open = recordsOf(dir / "00000000000000000002.jz", 2);
  EXPECT_NE(open.find("\"uid\":\"u-3\""), std::string::npos);
  EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 1);

  journal->Release(batch->segment);
  EXPECT_EQ(segmentFiles(dir.Path()), (std::vector<std::string>{"00000000000000000001.spare", "00000000000000000002.jz"}));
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
  // The zeros are named apart from the line end they left behind and the torn record.
  EXPECT_TRUE(log.Contains("<journal> Dropped 5 zero bytes in 1 run from 00000000000000000013.json"));
  EXPECT_TRUE(log.Contains("<journal> Dropped 1 line of 1 bytes that are not report records from 00000000000000000013.json"));
  EXPECT_TRUE(log.Contains("<journal> Dropped a torn last record of 6 bytes from 00000000000000000013.json"));
  // A segment without a whole record is gone; the others stay until released.
  EXPECT_FALSE(fs::exists(dir / "00000000000000000013.json"));
  EXPECT_TRUE(fs::exists(dir / "00000000000000000012.json"));

  // New batches take sequences after the ones found.
  journal->Append(R"({"uid":"d"})");
  journal->Write();
  EXPECT_TRUE(fs::exists(dir / "00000000000000000014.jz"));
  // Released, the files of the older form are spares like any other.
  journal->Release(7);
  journal->Release(12);
  EXPECT_EQ(segmentFiles(dir.Path()), (std::vector<std::string>{"00000000000000000007.spare",
                                                                "00000000000000000012.spare",
                                                                "00000000000000000014.jz", "notes.txt"}));
}

// Recovery keeps the whole frames of a segment and says what it left out: the frames after
// one that is not whole depend on it, so the records end there. A zero byte or a frame of
// an earlier segment (whose file this one took over) ends the frames without a loss.
TEST(BatchJournal, RecoveryKeepsTheWholeFramesAndNamesWhatItDrops) {
  const std::string a = R"({"type":"evt.meter.report","uid":"a"})";
  const std::string b = R"({"type":"evt.meter.report","uid":"b"})";
  const std::string c = R"({"type":"evt.meter.report","uid":"c"})";
  // Frames as the journal writes them, one after the other, each over the end mark before it.
  const auto framesOf = [](std::uint64_t segment, const std::vector<std::string>& writes) {
    SegmentEncoder encoder(segment);
    std::vector<std::string> frames;
    for (const auto& text : writes) {
      frames.push_back(encoder.Frame(text));
      frames.back().resize(frames.back().size() - SegmentEncoder::kEndMarkBytes);
    }
    return frames;
  };
  const auto ours = framesOf(1, {a + "\n", b + "\n42\n", c + "\n"});
  const std::string& first = ours[0];
  const std::string& second = ours[1];
  const std::string& third = ours[2];
  const std::string earlier = framesOf(9, {c + "\n", a + "\n"})[1];
  std::string damaged = second;
  damaged.back() ^= 0x20;
  const auto after = [](std::size_t bytes) {
    return std::to_string(bytes) + " bytes after the last whole frame from 00000000000000000001.jz";
  };
  const std::string notRecord = "1 line of 3 bytes that are not report records from 00000000000000000001.jz";
  const std::vector<RecoveryCase> cases = {
      {"whole frames and a laid-out tail", laidOut(first + second + third), "[" + a + "," + b + "," + c + "]",
       {notRecord}},
      {"the end mark before older bytes", first + '\0' + "{\"uid\":\"old\"}\n", "[" + a + "]", {}},
      {"an earlier segment's frame", first + earlier, "[" + a + "]", {}},
      {"an earlier segment's frame where a later one is whole", first + earlier + third, "[" + a + "]",
       {after(earlier.size() + third.size())}},
      {"a torn last frame", first + second + third.substr(0, third.size() - 1), "[" + a + "," + b + "]",
       {notRecord, after(third.size() - 1)}},
      // The header's length tells the frame's size.
      {"a torn frame before the laid-out tail", laidOut(first + second.substr(0, 7)), "[" + a + "]",
       {after(second.size())}},
      {"a damaged frame and the frames after it", first + damaged + third, "[" + a + "]",
       {after(damaged.size() + third.size())}},
      {"zeros in place of a frame", first + std::string(4096, '\0') + third, "[" + a + "]",
       {after(4096 + third.size())}},
      {"bytes in place of a frame", first + "garbage" + std::string(100, '\0'), "[" + a + "]", {after(7)}},
      // A later segment took the file over, and a power cut lost the file's new name.
      {"a file that begins with a later segment's frame", framesOf(9, {c + "\n"})[0] + second + third,
       "[" + c + "]", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    expectRecovery("00000000000000000001.jz", test.file, test.kept, test.lines);
  }
}

// Segments of the older form (the lines as they are): recovery keeps the report records of
// a file and says what it left out, file by file.
TEST(BatchJournal, RecoveryKeepsReportRecordsPastZerosAndNamesWhatItDrops) {
  const std::string a = R"({"type":"evt.meter.report","uid":"a"})";
  const std::string b = R"({"type":"evt.meter.report","uid":"b"})";
  const std::string head = R"({"type":"evt.meter.re)";
  const std::string rest = R"(port","uid":"x"})";
  const std::string notRecords = "42\n[1,2]\n{\"type\":\"evt.x\"}\n{\"uid\":\"u\"}\n{\"type\":1,\"uid\":\"u\"}\n\"text\"\n";
  const std::vector<RecoveryCase> cases = {
      {"zeros between records", a + "\n" + std::string(4096, '\0') + b + "\n", "[" + a + "," + b + "]",
       {"4096 zero bytes in 1 run from 00000000000000000001.json"}},
      {"zeros inside a record", a + "\n" + head + std::string(4000, '\0') + rest + "\n" + b + "\n",
       "[" + a + "," + b + "]",
       {"4000 zero bytes in 1 run from 00000000000000000001.json",
        "2 lines of " + std::to_string(head.size() + rest.size() + 1) +
            " bytes that are not report records from 00000000000000000001.json"}},
      {"lines that are not report records", a + "\n" + notRecords + b + "\n", "[" + a + "," + b + "]",
       {"6 lines of " + std::to_string(notRecords.size()) +
        " bytes that are not report records from 00000000000000000001.json"}},
      {"a laid-out tail", laidOut(a + "\n" + b + "\n"), "[" + a + "," + b + "]", {}},
      {"a torn record before a laid-out tail", laidOut(a + "\n" + R"({"typ)"), "[" + a + "]",
       {"a torn last record of 5 bytes from 00000000000000000001.json"}},
      {"zeros ending a file of appended records", a + "\n" + b + "\n" + std::string(100, '\0'),
       "[" + a + "," + b + "]", {"100 zero bytes in 1 run from 00000000000000000001.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecovery("00000000000000000001.json", c.file, c.kept, c.lines);
  }
}

// A released segment's file is kept, and the next segment takes it over instead of laying
// out a file of its own: its frames overwrite the old ones, which recovery leaves out
// without a word, also when the spare was left by an earlier process.
TEST(BatchJournal, ANewSegmentTakesOverAReleasedFile) {
  testsupport::TempDir dir("quop-journal");
  const auto record = [](int n, std::size_t size) {
    return R"({"type":"evt.meter.report","uid":"u-)" + std::to_string(n) + R"(","val":")" + std::string(size, 'x') +
           "\"}";
  };
  const auto recover = [&dir] {
    testsupport::LogCapture log;
    auto recovered = openJournal(dir.Path())->Recover();
    EXPECT_FALSE(log.Contains("<journal> Dropped"));
    return recovered;
  };
  {
    auto journal = openJournal(dir.Path());
    // Many writes, so that the old frames reach far past the new one.
    for (int i = 0; i < 50; ++i) {
      journal->Append(record(i, 40 + static_cast<std::size_t>(i)));
      journal->Write();
    }
    ASSERT_EQ(journal->Seal(), 1u);
    journal->Release(1);
    EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000001.spare"});
    journal->Append(record(100, 1));
    journal->Write();
    EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000002.jz"});
    EXPECT_EQ(fs::file_size(dir / "00000000000000000002.jz"), BatchJournal::kChunkBytes) << "nothing laid out anew";
    ASSERT_EQ(journal->Seal(), 2u);
  }
  auto recovered = recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].segment, 2u);
  EXPECT_EQ(recovered[0].batchText, "[" + record(100, 1) + "]");

  // A spare an earlier process left, with the highest number in the folder.
  {
    auto journal = openJournal(dir.Path());
    ASSERT_EQ(journal->Recover().size(), 1u);
    journal->Release(2);
  }
  {
    auto journal = openJournal(dir.Path());
    EXPECT_TRUE(journal->Recover().empty());
    journal->Append(record(200, 1));
    journal->Write();
    EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000003.jz"});
  }
  recovered = recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].batchText, "[" + record(200, 1) + "]");
}

// What the journal writes, laid out ahead of its frames, recovers whole, also past its
// first chunk and when the process ends without a release.
TEST(BatchJournal, LaidOutSegmentsRecoverEveryRecordWithoutALoss) {
  testsupport::TempDir dir("quop-journal");
  std::string expected = "[";
  {
    auto journal = openJournal(dir.Path());
    // Values that compress little, so that the frames fill more than one chunk.
    std::mt19937 random(7);
    const auto noise = [&random] {
      std::string hex(100, '0');
      for (char& digit : hex) digit = "0123456789abcdef"[random() % 16];
      return hex;
    };
    for (int i = 0; i < 3000; ++i) {
      const std::string record =
          R"({"type":"evt.x","uid":"u-)" + std::to_string(i) + R"(","val":")" + noise() + "\"}";
      journal->Append(record);
      expected += (i > 0 ? "," : "") + record;
      if (i % 100 == 99) journal->Write();
    }
    const auto size = fs::file_size(dir / "00000000000000000001.jz");
    EXPECT_EQ(size % BatchJournal::kChunkBytes, 0u);
    EXPECT_GT(size, BatchJournal::kChunkBytes);
  }
  expected += "]";
  testsupport::LogCapture log;
  const auto recovered = openJournal(dir.Path())->Recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].messages, 3000u);
  EXPECT_EQ(recovered[0].batchText, expected);
  EXPECT_FALSE(log.Contains("<journal> Dropped"));
}

// The disk under a journal, failing on demand: the next calls of one kind fail with EIO.
// A failed fdatasync also loses what the file held, as the kernel may let go of pages it
// could not write. Writes of zeros (laying a file out) never fail here: the records' do.
class FailingDisk {
 public:
  enum Call { kWrite, kSync, kFolder };

  void FailNext(Call call, int times) { fails_[call] = times; }
  int FolderSyncs() const { return folderSyncs_; }

  BatchJournal::DiskCalls Calls() {
    auto system = BatchJournal::DiskCalls::System();
    return {[this, system](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
              const auto* bytes = static_cast<const char*>(data);
              const bool zeros = std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; });
              if (!zeros && take(kWrite)) {
                errno = EIO;
                return -1;
              }
              return system.pwrite(fd, data, size, offset);
            },
            [this, system](int fd) {
              if (take(kSync)) {
                struct stat st {};
                ::fstat(fd, &st);
                const std::string lost(static_cast<std::size_t>(st.st_size), '\0');
                EXPECT_EQ(::pwrite(fd, lost.data(), lost.size(), 0), static_cast<ssize_t>(lost.size()));
                errno = EIO;
                return -1;
              }
              return system.fdatasync(fd);
            },
            [this, system](const std::string& folder) {
              if (take(kFolder)) {
                errno = EIO;
                return -1;
              }
              ++folderSyncs_;
              return system.syncFolder(folder);
            }};
  }

 private:
  bool take(Call call) {
    int left = fails_[call].load();
    while (left > 0) {
      if (fails_[call].compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

  std::atomic<int> fails_[3] = {0, 0, 0};
  std::atomic<int> folderSyncs_{0};
};

// Taking a spare over needs no folder sync: when a power cut loses the new name, the frames
// are in the file under its old one, and recovery knows the segment by them.
TEST(BatchJournal, ASegmentWhoseNewNameWasLostIsFoundByItsFrames) {
  testsupport::TempDir dir("quop-journal");
  const std::string r1 = R"({"type":"evt.meter.report","uid":"r-1"})";
  const std::string r2 = R"({"type":"evt.meter.report","uid":"r-2"})";
  FailingDisk disk;
  int folderSyncs = 0;
  {
    auto journal = BatchJournal::Open(dir.Path(), 10ms, disk.Calls());
    ASSERT_TRUE(journal);
    (*journal)->Append(r1);
    ASSERT_EQ((*journal)->Seal(), 1u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return disk.FolderSyncs() == 1; }, 5s)) << "a new file's name is synced";
    (*journal)->Release(1);
    folderSyncs = disk.FolderSyncs();
    (*journal)->Append(r2);
    ASSERT_EQ((*journal)->Seal(), 2u);
  }  // every sync due has run
  EXPECT_EQ(disk.FolderSyncs(), folderSyncs);
  ASSERT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000002.jz"});

  fs::rename(dir / "00000000000000000002.jz", dir / "00000000000000000001.spare");
  testsupport::LogCapture log;
  auto journal = openJournal(dir.Path());
  const auto recovered = journal->Recover();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].segment, 2u);
  EXPECT_EQ(recovered[0].batchText, "[" + r2 + "]");
  EXPECT_FALSE(log.Contains("<journal> Dropped"));
  journal->Release(2);
  EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{"00000000000000000002.spare"});
}

// A write, a sync or a folder sync that fails is an error line once per streak, counted,
// and tried again until it works; a failed sync is not taken for done: the records reach
// the disk again through a new file.
TEST(BatchJournal, FailedWritesAndSyncsAreLoggedCountedAndTriedAgain) {
  struct Case {
    const char* name;
    FailingDisk::Call call;
    int times;
    std::string line;
  };
  const std::string segment = "00000000000000000001.jz";
  const std::vector<Case> cases = {
      {"a write once", FailingDisk::kWrite, 1, "Can't write the batch file " + segment},
      {"writes in a streak", FailingDisk::kWrite, 3, "Can't write the batch file " + segment},
      {"a sync once", FailingDisk::kSync, 1, "Can't sync the batch file " + segment},
      {"syncs in a streak", FailingDisk::kSync, 3, "Can't sync the batch file " + segment},
      {"a folder sync once", FailingDisk::kFolder, 1, "Can't sync the folder "},
      {"folder syncs in a streak", FailingDisk::kFolder, 3, "Can't sync the folder "},
  };
  const std::string r1 = R"({"type":"evt.meter.report","uid":"r-1"})";
  const std::string r2 = R"({"type":"evt.meter.report","uid":"r-2"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("quop-journal");
    testsupport::LogCapture log;
    const std::uint64_t faultsBefore = StorageFaults();
    FailingDisk disk;
    disk.FailNext(c.call, c.times);
    {
      auto journal = BatchJournal::Open(dir.Path(), 20ms, disk.Calls());
      ASSERT_TRUE(journal);
      (*journal)->Append(r1);
      (*journal)->Write();
      EXPECT_TRUE(log.WaitFor("<journal> Storage of batch files works again after " + std::to_string(c.times) +
                              " failures",
                              10000));
      // Once storage works again, everything up to then is on the disk and the folder is synced.
      EXPECT_EQ(recordsOf(dir / segment), r1 + "\n");
      if (c.call == FailingDisk::kFolder) {
        EXPECT_GE(disk.FolderSyncs(), 1);
      }
      (*journal)->Append(r2);
      (*journal)->Write();
    }
    EXPECT_EQ(StorageFaults() - faultsBefore, static_cast<std::uint64_t>(c.times));
    EXPECT_EQ(log.Count(c.line), 1u);
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.level == spdlog::level::err && line.text.find(c.line) != std::string::npos &&
             line.text.find("Input/output error") != std::string::npos;
    }));
    EXPECT_EQ(segmentFiles(dir.Path()), std::vector<std::string>{segment});
    const auto recovered = openJournal(dir.Path())->Recover();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].batchText, "[" + r1 + "," + r2 + "]");
  }
}

// A disk that never takes a sync: cut batches wait in memory for another try, but only up
// to a bound; beyond it the oldest are given up with an error line, their files left.
TEST(BatchJournal, CutBatchesHeldForAFailingDiskAreBounded) {
  testsupport::TempDir dir("quop-journal");
  testsupport::LogCapture log;
  FailingDisk disk;
  disk.FailNext(FailingDisk::kSync, 1'000'000);
  auto journal = BatchJournal::Open(dir.Path(), 10ms, disk.Calls());
  ASSERT_TRUE(journal);
  const std::string record = R"({"type":"evt.meter.report","uid":")" + std::string(1 << 20, 'x') + R"("})";
  const std::size_t batches = BatchJournal::kMaxHeldBytes / record.size() + 3;
  for (std::size_t i = 0; i < batches; ++i) {
    (*journal)->Append(record);
    (*journal)->Seal();
  }
  EXPECT_TRUE(log.WaitFor("<journal> The disk has not taken the batch file 00000000000000000001.jz for good", 10000));
  const std::string newest = std::string(20 - std::to_string(batches).size(), '0') + std::to_string(batches);
  EXPECT_FALSE(log.Contains("batch file " + newest + ".jz for good")) << "the newest batch is kept";
  // A rewrite of a batch file may be under way: its ".jz.new" is not a batch of its own.
  const auto files = segmentFiles(dir.Path());
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& name) { return name.ends_with(".jz"); }),
            static_cast<std::ptrdiff_t>(batches))
      << "files stay";
}

TEST(BatchJournal, AnUnusableFolderIsAnError) {
  testsupport::TempDir dir("quop-journal");
  writeFile(dir / "file", "x");
  EXPECT_FALSE(BatchJournal::Open(dir / "file", 1s));
  EXPECT_FALSE(BatchJournal::Open(dir / "file/sub", 1s));
}

}  // namespace
}  // namespace quop
