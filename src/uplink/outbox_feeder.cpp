#include "src/uplink/outbox_feeder.h"

#include <pthread.h>

namespace app {

void OutboxFeeder::Start(std::shared_ptr<quop::SinkChannel> queue) {
  if (queue_) return;
  queue_ = std::move(queue);
  task_ = std::jthread([this, queue = queue_] {
    pthread_setname_np(pthread_self(), "vz-outbox");
    while (auto batch = queue->receive()) {
      if (batch->messages == 0 && !postEmpty_) continue;
      // A batch kept in memory only keeps its segment too: a restart takes it over from there.
      const Stored stored = outbox_->Push(std::move(batch->bytes));
      if (!journal_) continue;
      if (stored == Stored::NotSynced) unsynced_.push_back(batch->segment);
      if (stored != Stored::OnDisk) continue;
      for (const std::uint64_t segment : unsynced_) journal_->Release(segment);
      unsynced_.clear();
      journal_->Release(batch->segment);
    }
  });
}

void OutboxFeeder::Stop() {
  if (queue_) queue_->close();
  if (task_.joinable()) task_.join();
}

}  // namespace app
