#include "src/uplink/outbox_feeder.h"

#include <pthread.h>

namespace app {

void OutboxFeeder::Start(std::shared_ptr<quop::SinkChannel> queue) {
  if (queue_) return;
  queue_ = std::move(queue);
  task_ = std::jthread([this, queue = queue_] {
    pthread_setname_np(pthread_self(), "vz-outbox");
    while (auto block = queue->receive()) outbox_->Push(std::move(*block));
  });
}

void OutboxFeeder::Stop() {
  if (queue_) queue_->close();
  if (task_.joinable()) task_.join();
}

}  // namespace app
