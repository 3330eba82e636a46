// BatchSender: the sender task. It posts the outbox's batches to the cloud endpoint, oldest
// first and one at a time; a batch leaves the outbox only when the endpoint answered 2xx.
// Until the token keeper holds a first hub token (an empty one counts), nothing is posted.
//
// When it first has a token it waits a random delay before the first post, and after an
// outage it posts the batches that waited spaced, not back to back (quop::SenderTiming), so
// that a fleet of hubs that waited together does not post together.
//
// After a post: 2xx removes the batch; no answer (a proxy's refusal of the tunnel
// included), 407, 408, 429 and 5xx wait (full-jitter back-off, "Retry-After" a lower bound,
// see quop::RetryWaits) and post the same batch again; 401 and 403, and a hub token that a header cannot carry (logged
// without its value, one line a try), ask the token keeper for a new hub token and post
// again once it came or the back-off passed; any other 4xx moves the batch to the outbox's
// rejected folder and goes on with the next one. While it waits, the publisher's kept
// connection is closed once it has been idle for the publisher's keep time.
//
// Every post's outcome goes to the process's ServiceStatus (a delivery, or the error). An
// outage is logged twice, not at every try: its first failed try ("HTTP publish error.
// Err:..."), and its end with the count of failed tries.
//
// Threads: Start and Stop are called by the owner; the task is named "vz-sender" and posts
// with the publisher it was given. Stop interrupts a wait at once; a post in flight must be
// cancelled by the owner (HttpPublisher::Cancel), and its batch stays in the outbox.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/uplink/http/http_publisher.h"
#include "src/uplink/hub_token_keeper.h"
#include "src/uplink/outbox.h"
#include "src/systemd/watchdog.h"

namespace app {

struct SenderOptions {
  std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
  std::chrono::milliseconds maxRetry{std::chrono::minutes(5)};
  // After a refused token, the longest wait for a new one before the next try.
  std::chrono::milliseconds newTokenWait{std::chrono::seconds(10)};
  // The batch interval, which paces the posts after fleet-wide waits and outages and spreads
  // the waits a "Retry-After" asks for (see quop::SenderTiming); none: the uplink takes the
  // configuration's, and a sender without one paces nothing.
  std::optional<std::chrono::milliseconds> batchInterval;
};

class BatchSender {
 public:
  // Posts to `url` ("events" uploads) with `publisher`, which must outlive the sender.
  BatchSender(std::shared_ptr<Outbox> outbox, std::shared_ptr<HubTokenKeeper> tokens, const HttpPublisher& publisher,
              std::string url, SenderOptions options = {});
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Starts the task; a second call does nothing.
  void Start();
  // Stops and joins the task. Idempotent.
  void Stop();

 private:
  void run(std::stop_token stop);
  // Both wait in slices and beat the heartbeat between them.
  void pause(std::chrono::milliseconds wait, std::stop_token stop, Watchdog::Heartbeat& heartbeat);
  void waitForNewToken(std::uint64_t generation, std::chrono::milliseconds wait, std::stop_token stop,
                       Watchdog::Heartbeat& heartbeat);
  // The longest slice of a wait: the heartbeat's period, or the publisher's keep time
  // when that is shorter.
  std::chrono::milliseconds slice() const;

  const std::shared_ptr<Outbox> outbox_;
  const std::shared_ptr<HubTokenKeeper> tokens_;
  const HttpPublisher& publisher_;
  const std::string url_;
  const SenderOptions options_;
  std::jthread task_;
};

}  // namespace app
