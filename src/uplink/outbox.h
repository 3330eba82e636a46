// Outbox: the batches that wait for the cloud endpoint, oldest first.
//
// Each batch is a file "<sequence>-<key>.batch" in the outbox directory
// (WORKDIR/data/outbox), written under a temporary name, flushed to the disk, renamed and
// followed by a flush of the directory, so a batch that Push reports stored survives a kill
// or a power cut. The key is 128 random bits in hex, drawn when the batch enters the
// outbox; the sender posts it as the batch's Idempotency-Key, the same at every try and
// after a restart. A new Outbox takes over what an earlier process left there, in sequence
// order; a file of the older form "<sequence>.batch" gets the first 128 bits of the
// SHA-256 of its bytes as key, which needs no write and is the same at every start.
// Sequence numbers go on past the files of the outbox and of "rejected/", so no name is
// used twice.
//
// A failed write, file sync or folder sync is an error line (once per failing streak, and
// an info line when the disk works again) and counts as a storage fault. A batch whose
// folder sync failed is read and posted as usual but Push reports it NotSynced: whoever
// holds another copy keeps it until a later Push reports OnDisk (that folder sync covers
// the earlier names too).
//
// A batch file that cannot be read (an I/O error, no descriptor left) stays and is read
// again after a back-off (readRetry, doubling up to maxReadRetry); meanwhile the newer
// batches go out. One that reads but is not a gzip of a JSON array (cut short, empty,
// damaged; the null of an empty batch before the stream's first report is sound) is never
// posted: it moves to "rejected/" with an error line.
//
// Bounds: the batches together hold at most `maxBytes`; a Push beyond that drops the
// oldest batches (never the newest) with an error line that says how many readings were
// lost. When the disk refuses a write the batch is kept in memory instead, up to
// `memoryMaxBytes`, with an error line. Batches refused for good go to "rejected/", which
// keeps at most `rejectedMaxBytes`, oldest dropped first. A move into "rejected/" never
// replaces a file there: a name that exists gets ".<n>" before ".batch".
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
#include "quop/utils/storage_faults.h"

namespace app {

struct OutboxLimits {
  std::uint64_t maxBytes = 64ull << 20;
  std::uint64_t memoryMaxBytes = 8ull << 20;
  std::uint64_t rejectedMaxBytes = 16ull << 20;
  // The wait before an unreadable batch file is read again, doubling up to maxReadRetry.
  std::chrono::milliseconds readRetry{std::chrono::seconds(1)};
  std::chrono::milliseconds maxReadRetry{std::chrono::minutes(1)};
};

// Where Push left a batch.
enum class Stored {
  OnDisk,     // under its name and the folder synced: safe from a power cut
  NotSynced,  // under its name, but the folder's sync failed: a power cut may lose it
  NotOnDisk,  // kept in memory, or dropped
};

struct OutboxBatch {
  std::uint64_t sequence = 0;
  std::string key;  // the batch's Idempotency-Key, hex
  quop::ByteBlock bytes;
};

class Outbox {
 public:
  // Creates `dir` and its "rejected" folder when missing and takes over the batches in it;
  // leftover temporary files of an interrupted write are removed.
  Outbox(std::string dir, OutboxLimits limits = {});
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores the batch as the newest one, under a new key; never blocks on the endpoint.
  Stored Push(quop::ByteBlock bytes);

  // Bytes kept elsewhere that count against maxBytes too (the open batch's journal).
  // Called under the outbox's lock; set before the first Push.
  void CountAlso(std::function<std::uint64_t()> bytes) { otherBytes_ = std::move(bytes); }

  // The oldest batch, waiting until there is one or `maxWait` has passed; empty after the
  // wait or once `stop` is requested. A batch whose file is gone is dropped with an error
  // line; one that cannot be read waits for its back-off while newer ones are given out;
  // one that is not a gzip of a JSON array moves to "rejected/".
  std::optional<OutboxBatch> Oldest(std::stop_token stop,
                                    std::chrono::milliseconds maxWait = std::chrono::milliseconds::max());

  // The endpoint took the batch: it leaves the outbox.
  void Remove(std::uint64_t sequence);

  // The endpoint refused the batch for good: it moves to "rejected/", under a name that no
  // file there has.
  void Reject(std::uint64_t sequence);

  // Number of batches waiting.
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  const std::string& Dir() const { return dir_; }

 private:
  struct Entry {
    std::uint64_t sequence;
    std::string key;   // empty for a file of the older form until it is first read
    std::string name;  // the file's name in the outbox
    std::uint64_t size;
    std::optional<quop::ByteBlock> memory;  // set when the disk refused the batch
    int readFailures = 0;
    std::chrono::steady_clock::time_point readAgainAt{};
  };

  std::string pathOf(const Entry& entry) const;
  void recover();
  Stored writeDurably(const std::string& name, const quop::ByteBlock& bytes);
  // Moves the entry's batch into "rejected/" under a free name; the path it went to, or
  // empty when it could not be kept aside. mutex_ held.
  std::string setAsideLocked(const Entry& entry);
  // The entry's file is read again after its back-off, which doubles at each call.
  void readLater(Entry& entry) const;
  // The next entry whose file may be read now; end() when every one waits for its back-off.
  std::deque<Entry>::iterator nextReadyLocked(std::chrono::steady_clock::time_point now);  // mutex_ held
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
  quop::StorageFaultLog writeFaults_{"<outbox>", "batch files"};
  quop::StorageFaultLog readFaults_{"<outbox>", "batch reads"};
};

}  // namespace app
