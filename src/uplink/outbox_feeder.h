// OutboxFeeder: moves each batch that the stream puts on its sink queue into the outbox,
// so that a flush never waits for the endpoint, only for a disk write. Once a batch is in
// the outbox on the disk, its journal segment is released.
//
// Batches without a message are dropped until PostEmptyBatches: before the integration
// flow starts, the stream's timer cuts empty batches that nobody is to receive.
//
// Threads: Start, PostEmptyBatches and Stop are called by the owner; the task is named
// "vz-outbox". Stop closes the queue and returns once every batch already on it is in the
// outbox.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "quop/batching/batch_journal.h"
#include "quop/batching/streams.h"
#include "src/uplink/outbox.h"

namespace app {

class OutboxFeeder {
 public:
  // `journal` may be null: no segments to release.
  OutboxFeeder(std::shared_ptr<Outbox> outbox, std::shared_ptr<quop::BatchJournal> journal)
      : outbox_(std::move(outbox)), journal_(std::move(journal)) {}
  ~OutboxFeeder() { Stop(); }
  OutboxFeeder(const OutboxFeeder&) = delete;
  OutboxFeeder& operator=(const OutboxFeeder&) = delete;

  // Feeds from `queue`; a second call does nothing.
  void Start(std::shared_ptr<quop::SinkChannel> queue);
  bool Started() const { return queue_ != nullptr; }
  void PostEmptyBatches() { postEmpty_ = true; }
  // `segment`'s batch is in the outbox but its folder sync failed: release it with the
  // next batch that is stored with a folder sync. Called before Start.
  void ReleaseWithNextSync(std::uint64_t segment) { unsynced_.push_back(segment); }
  void Stop();

 private:
  const std::shared_ptr<Outbox> outbox_;
  const std::shared_ptr<quop::BatchJournal> journal_;
  std::atomic<bool> postEmpty_{false};
  std::vector<std::uint64_t> unsynced_;  // the task's own after Start
  std::shared_ptr<quop::SinkChannel> queue_;
  std::jthread task_;
};

}  // namespace app
