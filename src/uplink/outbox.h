// Outbox: the batches that wait for the cloud endpoint, oldest first.
//
// Each batch is a file "<sequence>.batch" in the outbox directory (WORKDIR/data/outbox),
// written under a temporary name, flushed to the disk, renamed and followed by a flush of
// the directory, so a batch that Push accepted survives a kill or a power cut. A new
// Outbox takes over what an earlier process left there, in sequence order.
//
// Bounds: the batches together hold at most `maxBytes`; a Push beyond that drops the
// oldest batches (never the newest) with an error line that says how many readings were
// lost. When the disk refuses a write the batch is kept in memory instead, up to
// `memoryMaxBytes`, with an error line. Batches refused for good go to "rejected/", which
// keeps at most `rejectedMaxBytes`, oldest dropped first.
//
// Threads: Push comes from the stream's feeder, Oldest/Remove/Reject from the sender;
// every operation may be called from any thread. Waiting() is a lock-free read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "quop/batching/compressor.h"

namespace app {

struct OutboxLimits {
  std::uint64_t maxBytes = 64ull << 20;
  std::uint64_t memoryMaxBytes = 8ull << 20;
  std::uint64_t rejectedMaxBytes = 16ull << 20;
};

struct OutboxBatch {
  std::uint64_t sequence = 0;
  quop::ByteBlock bytes;
};

class Outbox {
 public:
  // Creates `dir` and its "rejected" folder when missing and takes over the batches in it;
  // leftover temporary files of an interrupted write are removed.
  Outbox(std::string dir, OutboxLimits limits = {});
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores the batch as the newest one; never blocks on the endpoint. True when it is on
  // the disk, false when it is kept in memory or dropped.
  bool Push(quop::ByteBlock bytes);

  // Bytes kept elsewhere that count against maxBytes too (the open batch's journal).
  // Called under the outbox's lock; set before the first Push.
  void CountAlso(std::function<std::uint64_t()> bytes) { otherBytes_ = std::move(bytes); }

  // The oldest batch, waiting until there is one or `maxWait` has passed; empty after the
  // wait or once `stop` is requested. A batch whose file cannot be read any more is
  // dropped with an error line.
  std::optional<OutboxBatch> Oldest(std::stop_token stop,
                                    std::chrono::milliseconds maxWait = std::chrono::milliseconds::max());

  // The endpoint took the batch: it leaves the outbox.
  void Remove(std::uint64_t sequence);

  // The endpoint refused the batch for good: it moves to "rejected/".
  void Reject(std::uint64_t sequence);

  // Number of batches waiting.
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  const std::string& Dir() const { return dir_; }

 private:
  struct Entry {
    std::uint64_t sequence;
    std::uint64_t size;
    std::optional<quop::ByteBlock> memory;  // set when the disk refused the batch
  };

  std::string pathOf(std::uint64_t sequence) const;
  void recover();
  bool writeDurably(std::uint64_t sequence, const quop::ByteBlock& bytes);
  void dropOldestBeyondBound();             // mutex_ held
  void eraseLocked(std::deque<Entry>::iterator it);  // mutex_ held
  void trimRejected();

  const std::string dir_;
  const std::string rejectedDir_;
  const OutboxLimits limits_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable_any changed_;
  std::deque<Entry> entries_;  // ascending sequence
  std::uint64_t nextSequence_ = 1;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t memoryBytes_ = 0;
  std::atomic<std::size_t> waiting_{0};
  std::function<std::uint64_t()> otherBytes_;
};

}  // namespace app
