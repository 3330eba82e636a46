// BufferedStream: collects messages into batches and turns each batch into one block of
// bytes, a JSON array of the messages, gzip-compressed when asked.
//
// A batch is cut when an append finds the buffer full (the appended message starts the
// next batch) and on every tick of the flush timer. Blocks go to the sink queue, where
// the sender takes them, and optionally to files; with neither they are discarded.
//
// Threads: EnqueueMessage and FlushBuffer may be called from any thread; the stream's
// timer task calls FlushBuffer too. One lock serialises the cuts, and every cut batch
// goes to the stream's packing task, which compresses and delivers the batches one by one
// in the order they were cut. An append that cuts a batch does not wait for it to be
// packed, only for the batch before it (two batches at most are in hand), so the caller
// keeps reading while the last batch is compressed. A full sink queue holds the packing
// task, and with it the next cut and every EnqueueMessage caller, until the reader takes a
// block. Destroying the stream stops its timer, closes the current sink queue (its reader
// drains what is left and then sees the end) and ends the packing task.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "quop/message.h"
#include "quop/batching/compressor.h"

namespace quop {

// The sink queue: one block per batch. The stream waits for room when it is full.
using SinkChannel = Channel<ByteBlock>;

class BufferedStream {
 public:
  // Prefer NewBufferedStream. `interval` 0 means no timer.
  BufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress);
  ~BufferedStream();
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // Creates a sink queue of capacity `size` for every later batch and returns it. A
  // queue given out earlier is kept by whoever reads it, blocks included, but gets no
  // more batches.
  std::shared_ptr<SinkChannel> ConfigureChanelSink(std::size_t size);

  // Also writes every later batch to "<dir>/<prefix>_<local time>.gz" (".json" when not
  // compressing), created with permissions 0777 before the file-creation mask.
  void ConfigureFileSink(std::string dir, std::string prefix);

  // Batches are also cut before their JSON text would pass this many bytes (a batch of
  // one message may be larger).
  static constexpr std::size_t kDefaultMaxBatchBytes = 4 * 1024 * 1024;
  void SetMaxBatchBytes(std::size_t bytes);

  // Records `topic` without its "pt:j1/mt:evt" and "pt:j1/mt:cmd" parts in
  // `message.Topic` and appends the message's JSON to the batch, flushing first when the
  // batch already holds maxSize messages or the message would take it past the byte
  // bound. A message that cannot be written is logged and left out.
  void EnqueueMessage(std::string_view topic, QuopMessage message);

  // Number of buffered messages.
  std::size_t Size();

  // Serialises the current batch, empties the buffer and returns once the batch and
  // every batch cut before it are delivered. Runs also when the batch is empty (null
  // until the first message ever arrived, [] after). A batch that cannot be compressed or
  // written to its file is lost; the failure is logged.
  void FlushBuffer();

 private:
  // Closes the current batch and hands it to the packing task; returns its cut number.
  // The caller holds lock_.
  std::uint64_t cutLocked();
  // Compressing, writing to the file sink and delivering one batch: the packing task.
  [[nodiscard]] Status pack(const std::string& text);
  void runPacker(const std::stop_token& stop);
  void runTimer(const std::stop_token& stop);

  const int bufferMaxSize_;
  const std::chrono::milliseconds bufferInterval_;

  std::mutex lock_;  // guards the members down to batchText_, and every cut
  static constexpr std::size_t kRetainedBatchBytes = 256 * 1024;
  std::size_t maxBatchBytes_ = kDefaultMaxBatchBytes;
  std::size_t count_ = 0;  // messages in the current batch
  bool received_ = false;  // a message has ever been appended
  std::string batchText_;  // the current batch's JSON, without its closing bracket

  std::mutex packMutex_;  // guards the members down to filePrefix_
  std::condition_variable_any packSignal_;
  std::optional<std::string> cut_;  // a cut batch the packing task has not taken yet
  std::string spare_;               // a packed batch's storage, for the next batch
  std::uint64_t cuts_ = 0;          // batches cut so far
  std::uint64_t packed_ = 0;        // batches the packing task has finished
  bool flushToFile_ = false;
  std::string fileSinkDir_;
  std::string filePrefix_;

  std::unique_ptr<MsgCompressor> compressor_;  // present when compressing; packing task only

  std::mutex sinkMutex_;  // guards the two queues below; never held while waiting for room
  std::shared_ptr<SinkChannel> sinkChannel_;
  std::shared_ptr<SinkChannel> sending_;  // the queue a flush is putting a block on

  std::jthread ticker_;  // the flush timer task, when there is an interval
  std::jthread packer_;  // the packing task
};

// A stream of batches of `maxSize` messages, flushed also every `intervalSeconds`
// seconds (0: no timer), gzip-compressed when `compress` is set.
std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::int64_t intervalSeconds, bool compress);
// The same with any period down to milliseconds.
std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress);

// `topic` without every "pt:j1/mt:evt" and then every "pt:j1/mt:cmd".
std::string StripTopic(std::string_view topic);

}  // namespace quop
