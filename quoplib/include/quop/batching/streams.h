// BufferedStream: collects messages into batches and turns each batch into one block of
// bytes, a JSON array of the messages, gzip-compressed when asked.
//
// A batch is cut when an append finds the buffer full (the appended message starts the
// next batch) and on every tick of the flush timer. Blocks go to the sink queue, where
// the sender takes them, and optionally to files; with neither they are discarded.
//
// Threads: EnqueueMessage and FlushBuffer may be called from any thread; the stream's
// timer task calls FlushBuffer too. One lock serialises them and covers the whole of a
// flush, so batches leave in order. A full sink queue holds a flush, and with it the
// timer and every EnqueueMessage caller, until the reader takes a block, but at most
// the sink wait (kSinkWait): a block that found no room by then stays with the stream, in order, and is
// offered first at the next flush, so a caller (the network thread of a broker
// connection) never waits longer. Destroying the stream stops its timer and closes the
// current sink queue (its reader drains what is left and then sees the end); blocks still
// with the stream are then dropped, their journal segments kept.
#pragma once

#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quop/channel.h"
#include "quop/errors.h"
#include "quop/message/message.h"
#include "quop/batching/batch_journal.h"
#include "quop/batching/compressor.h"

namespace quop {

// One cut batch on its way to the sink.
struct StreamBatch {
  ByteBlock bytes;           // the batch body: its JSON array, gzip-compressed when asked
  std::size_t messages = 0;  // messages in the batch
  std::uint64_t segment = 0;  // its journal segment (0: none), to release once it is stored
};

// The sink queue: one entry per batch. The stream waits for room when it is full.
using SinkChannel = Channel<StreamBatch>;

class BufferedStream {
 public:
  // Prefer NewBufferedStream. `interval` 0 means no timer. The timer's first tick comes
  // `firstTick` after the start (cut into [0, interval)), or, by default, after a delay drawn
  // at random from [0, interval) (TimerPhase), so that hubs started together do not cut and
  // post their batches together; every later tick comes one interval after the one before.
  BufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress,
                 std::optional<std::chrono::milliseconds> firstTick = std::nullopt);
  ~BufferedStream();
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // Creates a sink queue of capacity `size` for every later batch and returns it. A
  // queue given out earlier is kept by whoever reads it, blocks included, but gets no
  // more batches.
  std::shared_ptr<SinkChannel> ConfigureChannelSink(std::size_t size);

  // Also writes every later batch to "<dir>/<prefix>_<local time>.gz" (".json" when not
  // compressing), created with permissions 0777 before the file-creation mask.
  void ConfigureFileSink(std::string dir, std::string prefix);

  // Also keeps the open batch's messages in `journal` as they are appended; every cut
  // seals the journal's segment, which the batch names on the sink. Set before the first
  // message.
  void AttachJournal(std::shared_ptr<BatchJournal> journal);

  // Batches are also cut before their JSON text would pass this many bytes (a batch of
  // one message may be larger).
  static constexpr std::size_t kDefaultMaxBatchBytes = 4 * 1024 * 1024;
  // The longest a flush waits for room in the sink queue, unless set otherwise.
  static constexpr std::chrono::seconds kSinkWait{10};
  void SetSinkWait(std::chrono::milliseconds wait);
  void SetMaxBatchBytes(std::size_t bytes);

  // Records `topic` without its "pt:j1/mt:evt" and "pt:j1/mt:cmd" parts in
  // `message.Topic` and appends the message's JSON to the batch, flushing first when the
  // batch already holds maxSize messages or the message would take it past the byte
  // bound. A message that cannot be written is logged and left out.
  void EnqueueMessage(std::string_view topic, QuopMessage message);

  // Number of buffered messages.
  std::size_t Size();

  // Serialises the current batch, delivers it and empties the buffer. Runs also when
  // the batch is empty (null until the first message ever arrived, [] after). A batch
  // that cannot be compressed or written to its file is lost; the failure is logged.
  void FlushBuffer();

 private:
  // Serialising and delivering; the caller holds lock_.
  [[nodiscard]] Status flushLocked();
  // Offers the blocks still with the stream to the sink queue, oldest first; the caller
  // holds lock_.
  [[nodiscard]] Status deliverLocked();
  void serializeLocked();
  enum class Retain { Buffer, Bounded };
  void clearLocked(Retain retain);
  void runTimer(const std::stop_token& stop);

  const int bufferMaxSize_;
  const std::chrono::milliseconds bufferInterval_;
  std::chrono::milliseconds timerPhase_{0};  // the delay from the start to the first tick

  std::mutex lock_;  // guards everything down to sinkMutex_, and the whole of every flush
  static constexpr std::size_t kRetainedBatchBytes = 256 * 1024;
  std::size_t maxBatchBytes_ = kDefaultMaxBatchBytes;
  std::chrono::milliseconds sinkWait_ = kSinkWait;
  std::size_t count_ = 0;  // messages in the current batch
  bool received_ = false;  // a message has ever been appended
  std::string batchText_;  // the current batch's JSON, without its closing bracket
  std::unique_ptr<MsgCompressor> compressor_;  // present when compressing
  std::shared_ptr<BatchJournal> journal_;      // present when the open batch is kept in a file
  std::deque<StreamBatch> undelivered_;        // cut blocks the sink queue had no room for
  bool flushToFile_ = false;
  std::string fileSinkDir_;
  std::string filePrefix_;

  std::mutex sinkMutex_;  // guards the two queues below; never held while waiting for room
  std::shared_ptr<SinkChannel> sinkChannel_;
  std::shared_ptr<SinkChannel> sending_;  // the queue a flush is putting a block on

  std::jthread ticker_;  // the flush timer task, when there is an interval
};

// A stream of batches of `maxSize` messages, flushed also every `intervalSeconds`
// seconds (0: no timer, else first tick at a random phase, see BufferedStream), gzip-compressed
// when `compress` is set.
std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::int64_t intervalSeconds, bool compress);
// The same with any period down to milliseconds.
std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress,
                                                  std::optional<std::chrono::milliseconds> firstTick = std::nullopt);

// `topic` without every "pt:j1/mt:evt" and then every "pt:j1/mt:cmd".
std::string StripTopic(std::string_view topic);

}  // namespace quop
