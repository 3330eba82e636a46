// OutboxFeeder: moves each batch that the stream puts on its sink queue into the outbox,
// so that a flush never waits for the endpoint, only for a disk write.
//
// Threads: Start and Stop are called by the owner; the task is named "vz-outbox". Stop
// closes the queue and returns once every batch already on it is in the outbox.
#pragma once

#include <memory>
#include <thread>

#include "quop/batching/streams.h"
#include "src/uplink/outbox.h"

namespace app {

class OutboxFeeder {
 public:
  explicit OutboxFeeder(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  ~OutboxFeeder() { Stop(); }
  OutboxFeeder(const OutboxFeeder&) = delete;
  OutboxFeeder& operator=(const OutboxFeeder&) = delete;

  // Feeds from `queue`; a second call does nothing.
  void Start(std::shared_ptr<quop::SinkChannel> queue);
  bool Started() const { return queue_ != nullptr; }
  void Stop();

 private:
  const std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<quop::SinkChannel> queue_;
  std::jthread task_;
};

}  // namespace app
