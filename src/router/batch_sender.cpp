#include "src/router/batch_sender.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace app {

BatchSender::BatchSender(PostFunc post) : post_(std::move(post)) {}

BatchSender::~BatchSender() { Stop(); }

void BatchSender::Start(std::shared_ptr<quop::SinkChannel> queue) {
  std::lock_guard guard(mutex_);
  if (stopping_) return;
  auto previous = std::move(current_);
  current_ = std::make_unique<Task>();
  current_->queue = queue;
  current_->thread = std::jthread([this, queue, previous = std::move(previous)]() mutable {
    pthread_setname_np(pthread_self(), "vz-sender");
    run(queue, std::move(previous));
  });
}

void BatchSender::Stop() {
  stopping_ = true;
  std::unique_ptr<Task> task;
  {
    std::lock_guard guard(mutex_);
    task = std::move(current_);
  }
  retire(std::move(task));
}

void BatchSender::run(const std::shared_ptr<quop::SinkChannel>& queue, std::unique_ptr<Task> previous) {
  auto block = queue->receive();
  // The first batch of this queue (or its close) means the old queue gets nothing more.
  retire(std::move(previous));
  while (block) {
    send(*block);
    block = queue->receive();
  }
}

void BatchSender::send(const quop::ByteBlock& block) {
  if (stopping_) return;
  try {
    spdlog::debug("Sending batch . Size = {} bytes", block.size());
    if (auto posted = post_(block); !posted) spdlog::error("HTTP publish error. Err:{}", posted.error().Text());
  } catch (const std::exception& e) {
    spdlog::error("<router> Batch sender CRASHED with error :{}", e.what());
  }
}

void BatchSender::retire(std::unique_ptr<Task> task) {
  if (!task) return;
  task->queue->close();
  if (task->thread.joinable()) task->thread.join();
}

}  // namespace app
