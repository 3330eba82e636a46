// BatchSender: the sender task of the integration flow. It takes each batch the stream
// put on its sink queue and posts it, one at a time, in the order the stream emitted them.
//
// Every Start begins a new task on a new sink queue. The task it replaces is retired, not
// abandoned: it goes on posting what waits in its queue until the first batch reaches the
// new queue. The stream serialises its flushes and a flush delivers under the stream's
// lock, so by then nothing more can reach the old queue: the new task closes it, waits
// until the old task has posted what is left, and only then posts its own batches. Only
// one task posts at a time, and no batch waiting in an old queue is stranded.
//
// Threads: Start and Stop are called by the owner (the start-up task, the destructor);
// `post` runs on the sender tasks. A failed post is logged and the batch dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "quoplib/errors.h"
#include "quoplib/transport/streams.h"

namespace app {

class BatchSender {
 public:
  using PostFunc = std::function<quop::Status(const quop::ByteBlock& block)>;

  explicit BatchSender(PostFunc post);
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Starts a sender task on `queue`, retiring the previous one as described above.
  // Ignored after Stop.
  void Start(std::shared_ptr<quop::SinkChannel> queue);

  // Closes the queues and joins every task; blocks still waiting are dropped, not posted.
  // Idempotent.
  void Stop();

 private:
  struct Task {
    std::shared_ptr<quop::SinkChannel> queue;
    std::jthread thread;
  };

  void run(const std::shared_ptr<quop::SinkChannel>& queue, std::unique_ptr<Task> previous);
  void send(const quop::ByteBlock& block);
  static void retire(std::unique_ptr<Task> task);

  const PostFunc post_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards current_
  std::unique_ptr<Task> current_;
};

}  // namespace app
