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
      if (outbox_->Push(std::move(batch->bytes)) && journal_) journal_->Release(batch->segment);
    }
  });
}

void OutboxFeeder::Stop() {
  if (queue_) queue_->close();
  if (task_.joinable()) task_.join();
}

}  // namespace app
