#include "quop/batching/streams.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/utils/files.h"
#include "quop/utils/fleet_timing.h"

namespace quop {

namespace {

constexpr std::string_view kEventPrefix = "pt:j1/mt:evt";
constexpr std::string_view kCommandPrefix = "pt:j1/mt:cmd";

// `text` without any occurrence of `part` (one pass, left to right).
std::string removeAll(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part)) {
    out.append(text.substr(0, at));
    text.remove_prefix(at + part.size());
  }
  out.append(text);
  return out;
}

}  // namespace

std::string StripTopic(std::string_view topic) {
  // A report's topic holds the event prefix only: one pass, one string.
  std::string withoutEvents = removeAll(topic, kEventPrefix);
  if (withoutEvents.find(kCommandPrefix) == std::string::npos) return withoutEvents;
  return removeAll(withoutEvents, kCommandPrefix);
}

BufferedStream::BufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress,
                               std::optional<std::chrono::milliseconds> firstTick)
    : bufferMaxSize_(maxSize), bufferInterval_(interval) {
  if (bufferInterval_.count() > 0) {
    if (firstTick) {
      timerPhase_ = std::clamp(*firstTick, std::chrono::milliseconds(0), bufferInterval_ - std::chrono::milliseconds(1));
    } else {
      auto random = NewFleetRandom();
      timerPhase_ = TimerPhase(bufferInterval_, random);
    }
  }
  if (compress) compressor_ = NewMsgCompressor();
  if (bufferInterval_.count() > 0) {
    ticker_ = std::jthread([this](const std::stop_token& stop) { runTimer(stop); });
  }
}

BufferedStream::~BufferedStream() {
  ticker_.request_stop();
  {
    // Wakes a flush that waits for room in a sink queue.
    std::lock_guard guard(sinkMutex_);
    if (sinkChannel_) sinkChannel_->close();
    if (sending_) sending_->close();
  }
  if (ticker_.joinable()) ticker_.join();
}

std::shared_ptr<SinkChannel> BufferedStream::ConfigureChannelSink(std::size_t size) {
  auto sink = std::make_shared<SinkChannel>(size);
  std::lock_guard guard(sinkMutex_);
  sinkChannel_ = sink;
  return sink;
}

void BufferedStream::ConfigureFileSink(std::string dir, std::string prefix) {
  std::lock_guard guard(lock_);
  fileSinkDir_ = std::move(dir);
  filePrefix_ = std::move(prefix);
  flushToFile_ = true;
}

void BufferedStream::AttachJournal(std::shared_ptr<BatchJournal> journal) {
  std::lock_guard guard(lock_);
  journal_ = std::move(journal);
}

void BufferedStream::SetMaxBatchBytes(std::size_t bytes) {
  std::lock_guard guard(lock_);
  maxBatchBytes_ = bytes;
}

void BufferedStream::SetSinkWait(std::chrono::milliseconds wait) {
  std::lock_guard guard(lock_);
  sinkWait_ = wait;
}

void BufferedStream::EnqueueMessage(std::string_view topic, QuopMessage message) {
  message.Topic = StripTopic(topic);
  std::lock_guard guard(lock_);
  // Each message is written into the batch text when it arrives, so the batch holds its
  // JSON only, and its size in bytes is known.
  const std::size_t before = batchText_.size();
  batchText_ += count_ == 0 ? '[' : ',';
  if (auto written = message.AppendForBatch(batchText_); !written) {
    batchText_.resize(before);
    // One message that cannot be written (a value that is not finite) does not cost the
    // others their place in the batch.
    spdlog::error("<stream> Message {} left out of the batch: {}", message.UID, written.error().Text());
    return;
  }
  const std::size_t messageSize = batchText_.size() - before - 1;
  const bool full = static_cast<std::int64_t>(count_) >= bufferMaxSize_;
  const bool tooLarge = count_ > 0 && batchText_.size() + 1 > maxBatchBytes_;  // with its closing ']'
  if (full || tooLarge) {
    // The message opens the next batch: it moves out while the current one is cut.
    std::string text = batchText_.substr(before + 1);
    batchText_.resize(before);
    (void)flushLocked();  // logged by the flush; a batch the sink had no room for stays with the stream
    clearLocked(tooLarge ? Retain::Bounded : Retain::Buffer);
    batchText_ += '[';
    batchText_ += text;
  }
  // The journal's segment is the open batch's, so the message goes in after any cut.
  if (journal_) journal_->Append(std::string_view(batchText_).substr(batchText_.size() - messageSize));
  ++count_;
  received_ = true;
  spdlog::debug("Msg queued. Buffer size={} , maxSize = {}", count_, bufferMaxSize_);
}

std::size_t BufferedStream::Size() {
  std::lock_guard guard(lock_);
  return count_;
}

void BufferedStream::FlushBuffer() {
  std::lock_guard guard(lock_);
  (void)flushLocked();  // logged by the flush; a batch the sink had no room for stays with the stream
  clearLocked(Retain::Bounded);
}

void BufferedStream::clearLocked(Retain retain) {
  count_ = 0;
  batchText_.clear();
  // A batch cut because it holds its number of messages is followed by another as large,
  // which reuses the buffer; a flush by the timer or on demand, or a cut by the byte bound,
  // leaves no large buffer behind.
  if (retain == Retain::Bounded && batchText_.capacity() > kRetainedBatchBytes) batchText_.shrink_to_fit();
}

void BufferedStream::serializeLocked() {
  if (count_ == 0) {
    batchText_ = received_ ? "[]" : "null";
  } else {
    batchText_ += ']';
  }
}

Status BufferedStream::flushLocked() {
  spdlog::debug("Serializing stream buffer.size={} , maxSize = {}", count_, bufferMaxSize_);
  serializeLocked();
  // A batch that is not delivered keeps its journal segment, so the next start takes it over.
  const std::uint64_t segment = journal_ ? journal_->Seal() : 0;

  ByteBlock block;
  if (compressor_) {
    auto compressed = compressor_->CompressBinMsg(batchText_);
    if (!compressed) {
      spdlog::error("Compressor error : {}", compressed.error().Text());
      return Fail(compressed.error());
    }
    spdlog::debug("Compressed");
    block = std::move(*compressed);
  } else {
    block.assign(batchText_.begin(), batchText_.end());
  }

  if (flushToFile_) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string path =
        fmt::format("{}/{}_{}.{}", fileSinkDir_, filePrefix_, FormatCreationTime(now), compressor_ ? "gz" : "json");
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
    if (auto status = WriteFile(path, bytes, 0777); !status) {
      spdlog::error("<stream> Batch file can't be written: {}", status.error().Text());
      return status;
    }
    spdlog::debug("Serialized to file");
  }

  undelivered_.push_back(StreamBatch{std::move(block), count_, segment});
  return deliverLocked();
}

Status BufferedStream::deliverLocked() {
  std::shared_ptr<SinkChannel> sink;
  {
    std::lock_guard guard(sinkMutex_);
    sink = sinkChannel_;
    sending_ = sink;
  }
  Status delivered;
  if (!sink) {
    undelivered_.clear();
  }
  while (!undelivered_.empty() && sink) {
    if (sink->offer_for(undelivered_.front(), sinkWait_)) {
      undelivered_.pop_front();
      continue;
    }
    if (sink->closed()) {
      spdlog::warn("<stream> Sink queue is closed, batch dropped");
      undelivered_.pop_front();
      delivered = Fail("sink queue closed", ErrorCode::Closed);
      continue;
    }
    spdlog::warn("<stream> Sink queue still full after {} ms: {} batch(es) kept for the next flush", sinkWait_.count(),
                 undelivered_.size());
    delivered = Fail("sink queue full", ErrorCode::TimedOut);
    break;
  }
  {
    std::lock_guard guard(sinkMutex_);
    sending_.reset();
  }
  return delivered;
}

void BufferedStream::runTimer(const std::stop_token& stop) {
  pthread_setname_np(pthread_self(), "quop-stream");
  using Clock = TickGrid::Clock;
  const TickGrid grid(Clock::now(), timerPhase_, bufferInterval_);

  std::mutex mutex;
  std::condition_variable_any wake;
  auto due = grid.First();
  while (true) {
    {
      std::unique_lock hold(mutex);
      if (wake.wait_until(hold, stop, due, [] { return false; }) || stop.stop_requested()) return;
    }
    const auto began = Clock::now();
    try {
      FlushBuffer();
    } catch (const std::exception& error) {
      spdlog::error("<stream> Flush CRASHED with error: {}", error.what());
    }
    due = grid.Next(began, Clock::now());
  }
}

std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::chrono::milliseconds interval, bool compress,
                                                  std::optional<std::chrono::milliseconds> firstTick) {
  return std::make_shared<BufferedStream>(maxSize, interval, compress, firstTick);
}

std::shared_ptr<BufferedStream> NewBufferedStream(int maxSize, std::int64_t intervalSeconds, bool compress) {
  return NewBufferedStream(maxSize, std::chrono::seconds(intervalSeconds), compress);
}

}  // namespace quop
