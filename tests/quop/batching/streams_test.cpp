/*
 * Checks how a buffered stream groups messages into JSON batches and hands them to its sinks.
 * Messages built from JSON payloads are moved into EnqueueMessage; a full buffer, a byte bound,
 * the timer or FlushBuffer cuts a batch, which NextBatch takes from the channel and Uids reduces
 * to its message ids. Most tests pass an interval of 0 and cut batches by hand, so they can
 * receive with a zero timeout. The others run a timer or a second thread and wait with generous
 * limits. The sink is configured before the first message or flush, since the batches are read
 * from it.
 */
#include "quop/batching/streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quop/json/json_reader.h"
#include "tests/support/gzip.h"
#include "tests/support/hub_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace quop {
namespace {

using namespace std::chrono_literals;

using testsupport::kMeterTopic;

// A meter report as the transport hands it on: decoded from its payload.
std::shared_ptr<QuopMessage> Decoded(const std::string& payload) {
  // EXPECT_TRUE reports a failed decode but doesn't stop the test, and callers dereference the
  // result at once, so payloads must be decodable.
  auto decoded = NewMessageFromBytes(payload);
  EXPECT_TRUE(decoded.message) << payload;
  return decoded.message;
}

// The number appears in both the value and the id: Report(4) has val 4.5 and uid "u-4", which lets
// a test follow it through the batches.
std::shared_ptr<QuopMessage> Report(int n) {
  return Decoded(R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" + std::to_string(n) +
                 R"(.5,"props":{"unit":"W"},"ver":"1","uid":"u-)" + std::to_string(n) +
                 R"(","ctime":"2024-03-01T10:00:00+01:00"})");
}

// The flag must match the third argument given to NewBufferedStream, which decides whether blocks
// are gzip or plain JSON.
std::string Text(const ByteBlock& block, bool compressed) {
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  if (!compressed) return std::string(bytes);
  auto text = testsupport::Gunzip(bytes);
  EXPECT_TRUE(text) << "block is not gzip";
  return text.value_or("");
}

// The "uid" of every message of a batch, in order.
std::vector<std::string> Uids(const std::string& batch) {
  std::vector<std::string> uids;
  auto value = json::ParseJsonValue(batch);
  EXPECT_TRUE(value) << batch;
  // Both "null" and "[]" are valid batches without messages and give an empty list.
  if (!value || !value->IsArray()) return uids;
  // Elements must be objects with a string "uid"; the lookups have no fallback.
  for (const auto& message : *value->AsArray()) uids.push_back(*message.AsObject()->at("uid").AsString());
  return uids;
}

// Waits up to 5 s until `count` lines contain `fragment`.
bool WaitForCount(const testsupport::LogCapture& log, const std::string& fragment, std::size_t count) {
  return testsupport::WaitUntil([&] { return log.Count(fragment) >= count; }, 5s);
}

std::string NextBatch(SinkChannel& sink, bool compressed, std::chrono::milliseconds timeout = 5s) {
  auto block = sink.receive_for(timeout);
  EXPECT_TRUE(block) << "no batch within " << timeout.count() << " ms";
  return block ? Text(block->bytes, compressed) : std::string("<none>");
}

TEST(BufferedStream, AnAppendToAFullBufferCutsTheBatch) {
  auto stream = NewBufferedStream(3, 0, false);
  auto sink = stream->ConfigureChannelSink(20);
  // The messages are moved out of the shared object, which ends with the statement, so nothing
  // else uses the emptied message.
  for (int i = 1; i <= 3; ++i) stream->EnqueueMessage(kMeterTopic, std::move(*Report(i)));
  EXPECT_EQ(sink->size(), 0U);
  EXPECT_EQ(stream->Size(), 3U);

  // The fullness check comes before the append: message 4 finds three in the buffer, sends those
  // off and then stays behind alone.
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(4)));
  EXPECT_EQ(Uids(NextBatch(*sink, false, 0ms)), (std::vector<std::string>{"u-1", "u-2", "u-3"}));
  EXPECT_EQ(stream->Size(), 1U);

  stream->FlushBuffer();
  EXPECT_EQ(Uids(NextBatch(*sink, false, 0ms)), std::vector<std::string>{"u-4"});
  EXPECT_EQ(stream->Size(), 0U);
  stream->FlushBuffer();
  EXPECT_EQ(NextBatch(*sink, false, 0ms), "[]") << "an empty flush still delivers";
}

TEST(BufferedStream, WithMaxSizeZeroEveryAppendFlushesThePreviousMessage) {
  auto stream = NewBufferedStream(0, 0, false);
  auto sink = stream->ConfigureChannelSink(20);
  for (int i = 1; i <= 3; ++i) stream->EnqueueMessage(kMeterTopic, std::move(*Report(i)));
  // With a limit of 0 even the empty buffer counts as full, so the first append sends a batch
  // before any message was held, written as "null". Each later append sends the one before it, and
  // u-3 remains in the buffer.
  EXPECT_EQ(NextBatch(*sink, false, 0ms), "null");
  EXPECT_EQ(Uids(NextBatch(*sink, false, 0ms)), std::vector<std::string>{"u-1"});
  EXPECT_EQ(Uids(NextBatch(*sink, false, 0ms)), std::vector<std::string>{"u-2"});
  EXPECT_EQ(stream->Size(), 1U);
}

TEST(BufferedStream, TimerFlushesNullBeforeTheFirstMessageAndEmptyArraysAfter) {
  auto stream = NewBufferedStream(100, 100ms, true);
  auto sink = stream->ConfigureChannelSink(20);
  // A buffer that has never held a message is written as "null"; once it has been used and
  // flushed, an empty one is written as "[]".
  EXPECT_EQ(NextBatch(*sink, true), "null");
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(1)));
  // A tick may have cut an empty batch between the receive and the append.
  std::string batch = NextBatch(*sink, true);
  // The loop skips a few "null" batches at most, so a message that never arrives fails the
  // comparison below instead of looping on.
  for (int i = 0; i < 5 && batch == "null"; ++i) batch = NextBatch(*sink, true);
  EXPECT_EQ(Uids(batch), std::vector<std::string>{"u-1"});
  EXPECT_EQ(NextBatch(*sink, true), "[]");
  EXPECT_EQ(NextBatch(*sink, true), "[]");
}

TEST(BufferedStream, TheFirstTickComesAtTheTimersPhaseNotOneIntervalAfterTheStart) {
  // A phase of 300 ms in a 60 s interval: one batch soon, the next not before a minute.
  const auto began = std::chrono::steady_clock::now();
  // The fourth argument is the delay to the first tick. If it were ignored, the first batch would
  // come after 60 s, far beyond the 5 s that NextBatch waits.
  auto stream = NewBufferedStream(100, 60s, true, 300ms);
  auto sink = stream->ConfigureChannelSink(20);
  EXPECT_EQ(NextBatch(*sink, true), "null");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // One second of silence shows that the next tick doesn't follow after another 300 ms.
  EXPECT_FALSE(sink->receive_for(1s));
}

TEST(BufferedStream, BatchBodyIsTheMessagesJsonWithStrippedTopics) {
  auto stream = NewBufferedStream(10, 0, false);
  auto sink = stream->ConfigureChannelSink(20);
  // This message sets the fields that the batch form alters: "tags" becomes null, "ver" becomes
  // empty, 2.50 becomes 2.5, and the topic given to EnqueueMessage replaces the one in the
  // payload.
  auto report = Decoded(
      R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":2.50,"tags":["t"],"props":{"unit":"kWh"},)"
      R"("ver":"1","corid":"c","resp_to":"r","src":"s","ctime":"2024-03-01T10:00:00Z","uid":"u-1","topic":"ignored"})");
  // Nested objects must come out with sorted keys and plain numbers: b, a, c turns into a, b, c,
  // while 1.0 becomes 1 and 2e3 becomes 2000.
  auto object = Decoded(
      R"({"type":"evt.sensor.report","serv":"sensor_x","val_t":"object","val":{"b":1,"a":2.50,"c":{"z":[1.0,2e3],"y":null}},)"
      R"("uid":"u-2"})");
  // The type says object but the value is a plain string, so the value is written as null and the
  // message stays in the batch.
  auto notJson = Decoded(R"({"type":"evt.x.report","serv":"x","val_t":"object","val":"plain text","uid":"u-3"})");
  stream->EnqueueMessage(kMeterTopic, std::move(*report));
  stream->EnqueueMessage("pt:j1/mt:cmd/rt:app/rn:a/ad:1", std::move(*object));
  stream->EnqueueMessage("pt:j1/mt:rsp/rt:app/rn:a/ad:1", std::move(*notJson));
  stream->FlushBuffer();
  // The exact text pins field order and defaults too: "resp_to" and "src" appear only in the first
  // message, which set them, while absent "corid" and "ctime" are written as empty strings. The
  // response topic keeps its prefix.
  EXPECT_EQ(NextBatch(*sink, false, 0ms),
            R"([{"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":2.5,"tags":null,"props":{"unit":"kWh"},)"
            R"("ver":"","corid":"c","resp_to":"r","src":"s","ctime":"2024-03-01T10:00:00Z","uid":"u-1",)"
            R"("topic":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0"},)"
            R"({"type":"evt.sensor.report","serv":"sensor_x","val_t":"object","val":{"a":2.5,"b":1,"c":{"y":null,"z":[1,2000]}},)"
            R"("tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":"u-2","topic":"/rt:app/rn:a/ad:1"},)"
            R"({"type":"evt.x.report","serv":"x","val_t":"object","val":null,"tags":null,"props":null,"ver":"","corid":"",)"
            R"("ctime":"","uid":"u-3","topic":"pt:j1/mt:rsp/rt:app/rn:a/ad:1"}])");
}

TEST(BufferedStream, StripTopicRemovesEventThenCommandPrefixes) {
  // Prefixes are removed wherever they occur, not just at the start. In the fifth case, taking out
  // the event prefix leaves "pt:j1/mt:cmd/x", and the command pass then leaves "/x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2", "/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2"},
      {"pt:j1/mt:cmd/rt:app/rn:a/ad:1", "/rt:app/rn:a/ad:1"},
      {"pt:j1/mt:rsp/rt:app/rn:a/ad:1", "pt:j1/mt:rsp/rt:app/rn:a/ad:1"},
      {"pt:j1/mt:evt/a/pt:j1/mt:evt/b", "/a//b"},
      {"pt:j1/mt:evtpt:j1/mt:cmd/x", "/x"},
      {"pt:j1/mt:pt:j1/mt:evtevt", "pt:j1/mt:evt"},  // one pass: what the removal joins stays
      {"", ""},
  };
  for (const auto& [topic, stripped] : cases) EXPECT_EQ(StripTopic(topic), stripped) << topic;
}

TEST(BufferedStream, AMessageThatCannotBeWrittenLeavesTheRestOfTheBatch) {
  testsupport::LogCapture log;
  auto stream = NewBufferedStream(10, 0, true);
  auto sink = stream->ConfigureChannelSink(20);
  // JSON has no way to write NaN, so this message can't be serialized.
  auto bad = NewMessage("evt.meter.report", "meter_elec", "float", QuopValue(std::nan("")), std::nullopt,
                        std::nullopt, nullptr);
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(1)));
  stream->EnqueueMessage(kMeterTopic, std::move(*bad));
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(2)));
  // Serialization happens at the flush, and the failure costs just the one message: its neighbours
  // are still joined into a valid array in their order.
  stream->FlushBuffer();
  EXPECT_EQ(Uids(NextBatch(*sink, true, 0ms)), (std::vector<std::string>{"u-1", "u-2"}));
  EXPECT_TRUE(log.Contains("left out of the batch"));
}

TEST(BufferedStream, ABatchIsCutBeforeItsJsonPassesTheByteBound) {
  const auto report = [](int i) {
    return Decoded(R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"object","val":{"text":")" +
                   std::string(300, 'x') + R"("},"uid":"u-)" + std::to_string(i) + R"("})");
  };
  QuopMessage sized = *report(1);
  // The stripped topic is the one written into the batch, so it must be set before measuring or
  // the bound would be off.
  sized.Topic = StripTopic(kMeterTopic);
  // Room for exactly two of these messages: "[", one, ",", the other, "]".
  const std::size_t bound = 2 * sized.SerializeForBatch()->size() + 3;

  auto stream = NewBufferedStream(100, 0, false);
  stream->SetMaxBatchBytes(bound);
  auto sink = stream->ConfigureChannelSink(20);
  for (int i = 1; i <= 7; ++i) stream->EnqueueMessage(kMeterTopic, std::move(*report(i)));
  // A single message larger than the bound still makes a batch of its own.
  auto huge = Decoded(R"({"type":"evt.x","serv":"s","val_t":"string","val":")" + std::string(3000, 'y') +
                      R"(","uid":"u-8"})");
  stream->EnqueueMessage(kMeterTopic, std::move(*huge));
  stream->FlushBuffer();

  std::vector<std::string> uids;
  std::vector<std::size_t> perBatch;
  // A zero timeout ends the loop as soon as the sink is empty, as all cuts were made on this
  // thread.
  while (auto block = sink->receive_for(0ms)) {
    const std::string text = Text(block->bytes, false);
    const auto batch = Uids(text);
    // The oversized message is excused from the bound only when it is alone; joined with u-7 it
    // would fail the size check.
    if (batch != std::vector<std::string>{"u-8"}) {
      EXPECT_LE(text.size(), bound);
    }
    perBatch.push_back(batch.size());
    uids.insert(uids.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(uids, (std::vector<std::string>{"u-1", "u-2", "u-3", "u-4", "u-5", "u-6", "u-7", "u-8"}));
  // Seven equal messages fill three pairs and leave u-7, which goes out alone because u-8 doesn't
  // fit beside it.
  EXPECT_EQ(perBatch, (std::vector<std::size_t>{2, 2, 2, 1, 1}));
}

TEST(BufferedStream, BlocksWaitingInTheSinkEachDecompressToTheirOwnBatch) {
  auto stream = NewBufferedStream(1, 0, true);
  auto sink = stream->ConfigureChannelSink(20);
  for (int i = 1; i <= 3; ++i) stream->EnqueueMessage(kMeterTopic, std::move(*Report(i)));
  // Appends 2 and 3 each cut the message before them, so two blocks wait together before either is
  // read. A compression buffer shared between blocks would make the first one decompress wrongly.
  ASSERT_EQ(sink->size(), 2U);
  EXPECT_EQ(Uids(NextBatch(*sink, true, 0ms)), std::vector<std::string>{"u-1"});
  EXPECT_EQ(Uids(NextBatch(*sink, true, 0ms)), std::vector<std::string>{"u-2"});
}

TEST(BufferedStream, AFullSinkHoldsTheFlushAndTheEnqueuerUntilABlockIsTaken) {
  testsupport::LogCapture log;
  auto stream = NewBufferedStream(100, 0, true);
  auto sink = stream->ConfigureChannelSink(20);
  // Flushing an empty buffer still delivers a batch, so 20 flushes fill all 20 places.
  for (int i = 0; i < 20; ++i) stream->FlushBuffer();
  ASSERT_EQ(sink->size(), 20U);

  auto flush = std::async(std::launch::async, [&] { stream->FlushBuffer(); });
  // Waiting for the log line makes sure the flush starts before the enqueue; otherwise the append
  // could slip in first and its message would join the flushed batch.
  ASSERT_TRUE(WaitForCount(log, "Serializing stream buffer", 21));  // the 21st flush is under way
  auto message = Report(1);
  auto enqueue =
      std::async(std::launch::async, [&] { stream->EnqueueMessage(kMeterTopic, std::move(*message)); });
  EXPECT_EQ(flush.wait_for(300ms), std::future_status::timeout);
  // The 300 ms spent on the flush have also given the append its time, so no further wait is
  // needed.
  EXPECT_EQ(enqueue.wait_for(0ms), std::future_status::timeout);

  ASSERT_TRUE(sink->receive_for(1s));
  EXPECT_EQ(flush.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(enqueue.wait_for(5s), std::future_status::ready);
  // The freed place was taken by the 21st batch, and the message was appended after that flush, so
  // it is in the buffer and not in a batch.
  EXPECT_EQ(sink->size(), 20U);
  EXPECT_EQ(stream->Size(), 1U);
}

TEST(BufferedStream, AFullSinkHoldsAnAppendForTheSinkWaitOnlyAndTheBatchGoesFirstLater) {
  testsupport::LogCapture log;
  auto stream = NewBufferedStream(1, 0, true);
  // The short wait must be set before the sink fills up, as it limits how long the third append is
  // held.
  stream->SetSinkWait(200ms);
  auto sink = stream->ConfigureChannelSink(1);
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(1)));
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(2)));  // cuts [u-1]: the sink is full now
  ASSERT_EQ(sink->size(), 1U);

  // Cuts [u-2], which finds no room: the append returns after the sink wait.
  auto enqueue = std::async(std::launch::async, [&] { stream->EnqueueMessage(kMeterTopic, std::move(*Report(3))); });
  ASSERT_EQ(enqueue.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(log.Contains("<stream> Sink queue still full after 200 ms: 1 batch(es) kept for the next flush"));
  // The size counts u-3 alone: the batch [u-2] has left the buffer and is kept apart for the next
  // flush.
  EXPECT_EQ(stream->Size(), 1U);

  // Once the reader makes room, the kept batch goes first, then the next one.
  stream->SetSinkWait(5s);
  EXPECT_EQ(Uids(NextBatch(*sink, true, 0ms)), std::vector<std::string>{"u-1"});
  // The flush has two batches to deliver through one place, [u-2] and then [u-3]. It therefore
  // runs on its own thread while this one reads, and the longer wait keeps it from giving up in
  // between.
  auto flush = std::async(std::launch::async, [&] { stream->FlushBuffer(); });
  EXPECT_EQ(Uids(NextBatch(*sink, true)), std::vector<std::string>{"u-2"});
  EXPECT_EQ(Uids(NextBatch(*sink, true)), std::vector<std::string>{"u-3"});
  ASSERT_EQ(flush.wait_for(5s), std::future_status::ready);
}

TEST(BufferedStream, TimerAndAppendsTogetherDeliverEveryMessageOnceInOrder) {
  auto stream = NewBufferedStream(7, 2ms, true);
  auto sink = stream->ConfigureChannelSink(20);
  std::vector<std::string> received;
  std::size_t timerCuts = 0;  // batches that the timer cut short
  // The thread is declared after the data it writes, so it is joined before that data is
  // destroyed, even when the test ends early.
  std::jthread reader([&] {
    while (auto block = sink->receive()) {
      auto uids = Uids(Text(block->bytes, true));
      // Empty batches from idle ticks don't count, and a batch of 7 may come from a full buffer,
      // so neither proves that the timer cut in among the messages.
      if (!uids.empty() && uids.size() < 7) ++timerCuts;
      for (auto& uid : uids) received.push_back(std::move(uid));
    }
  });
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) {
    stream->EnqueueMessage(kMeterTopic, std::move(*Report(i)));
    testsupport::LetTimePass(20us);  // pace the appends so that ticks fall between them
  }
  stream->FlushBuffer();
  stream.reset();  // closes the sink: the reader drains it and ends
  // Joining comes before reading the counters and ids, which the reader thread writes without a
  // lock.
  reader.join();
  // The closing FlushBuffer can leave one short batch itself, so at least two are needed to prove
  // a timer cut.
  EXPECT_GT(timerCuts, 1U);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  // With the count equal to 500, a match at each index rules out lost, repeated and reordered
  // messages together.
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], "u-" + std::to_string(i));
}

TEST(BufferedStream, DestroyingTheStreamEndsAFlushWaitingOnAFullSink) {
  testsupport::LogCapture log;
  auto stream = NewBufferedStream(10, 20ms, false);
  auto sink = stream->ConfigureChannelSink(1);
  // The first tick fills the sink; the second one's flush waits for room.
  ASSERT_TRUE(WaitForCount(log, "Serializing stream buffer", 2));
  ASSERT_EQ(sink->size(), 1U);
  // Destruction runs on another thread so that the test can put a limit on how long it takes.
  auto destroyed = std::async(std::launch::async, [&] { stream.reset(); });
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  // The batch already in the sink can still be read after the stream is gone, but the one that was
  // waiting for room is not delivered.
  EXPECT_TRUE(sink->receive_for(0ms));
  EXPECT_FALSE(sink->receive_for(0ms));
  EXPECT_TRUE(sink->closed());
}

TEST(BufferedStream, FileSinkWritesEachBatchBesideTheQueue) {
  namespace fs = std::filesystem;
  testsupport::LogCapture log;
  // The process id keeps parallel runs apart, and clearing the directory first keeps leftovers
  // from changing the file count.
  const fs::path dir = fs::temp_directory_path() / ("vz_stream_files_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto stream = NewBufferedStream(10, 0, true);
  auto sink = stream->ConfigureChannelSink(20);
  stream->ConfigureFileSink(dir.string(), "batch");
  stream->EnqueueMessage(kMeterTopic, std::move(*Report(1)));
  stream->FlushBuffer();
  const std::string batch = NextBatch(*sink, true, 0ms);
  EXPECT_EQ(Uids(batch), std::vector<std::string>{"u-1"});

  std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1U);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(batch_\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\.gz)"))) << name;
  std::ifstream in(files[0], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the same compressed batch as the queue, so both must decompress to one text.
  EXPECT_EQ(testsupport::Gunzip(content), batch);
  // The mask can't be read without setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0755.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, static_cast<fs::perms>(0777 & ~mask));
  EXPECT_TRUE(log.Contains("Serialized to file"));

  // A batch that cannot be written to its file does not reach the queue either.
  stream->ConfigureFileSink((dir / "missing").string(), "batch");
  stream->FlushBuffer();
  EXPECT_EQ(sink->size(), 0U);
  EXPECT_TRUE(log.Contains("<stream> Batch file can't be written"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quop
