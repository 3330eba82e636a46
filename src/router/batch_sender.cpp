/*
 * Posts batches on one thread per queue, with the tasks chained so that a new one owns the one
 * before it. Start hands the old task to the new thread, which retires it once its own queue
 * yields a batch or closes. Stop sets a flag and retires the newest task, whose thread retires its
 * predecessor in turn.
 */
#include "src/router/batch_sender.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/status/service_status.h"
#include "src/systemd/watchdog.h"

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
  // Set before the lock: a Start already past its check finishes first and its task is taken
  // below, while a later one returns.
  stopping_ = true;
  std::unique_ptr<Task> task;
  {
    std::lock_guard guard(mutex_);
    task = std::move(current_);
  }
  retire(std::move(task));
}

void BatchSender::run(const std::shared_ptr<quop::SinkChannel>& queue, std::unique_ptr<Task> previous) {
  const auto heartbeat = Watchdog::Process().Register("sender");
  // Waits in slices so that an idle sender still shows it is alive.
  const auto receive = [&] {
    for (;;) {
      auto block = queue->receive_for(Watchdog::kBeatPeriod);
      heartbeat->Beat();
      if (block) return block;
      // Closed: whatever is left comes at once, and then the end.
      if (queue->closed()) return queue->receive();
    }
  };
  auto block = receive();
  // The first batch of this queue (or its close) means the old queue gets nothing more.
  retire(std::move(previous));
  while (block) {
    send(*block);
    block = receive();
  }
}

void BatchSender::send(const quop::ByteBlock& block) {
  // After Stop the loop still empties the queue, but nothing more is posted.
  if (stopping_) return;
  // An exception leaving the thread function would end the process; caught here, it costs only
  // this batch.
  try {
    spdlog::debug("Sending batch . Size = {} bytes", block.size());
    if (auto posted = post_(block); !posted) {
      spdlog::error("HTTP publish error. Err:{}", posted.error().Text());
      ServiceStatus::Process().RecordError("HTTP publish error. Err:" + posted.error().Text());
    } else {
      ServiceStatus::Process().BatchPosted(std::chrono::system_clock::now());
    }
  } catch (const std::exception& e) {
    spdlog::error("<router> Batch sender CRASHED with error :{}", e.what());
  }
}

void BatchSender::retire(std::unique_ptr<Task> task) {
  if (!task) return;
  // Close before join: the task's loop ends only on a closed queue.
  task->queue->close();
  if (task->thread.joinable()) task->thread.join();
}

}  // namespace app
