/*
 * Runs one thread that takes the oldest batch from the outbox, posts it and lets the verdict on
 * the answer choose what follows: remove it, reject it, wait and retry, or ask for a new token.
 * The batch stays in the outbox during the post, so a retry simply takes the oldest one again.
 * Waits are cut into slices, between which the thread beats its heartbeat and lets the publisher
 * close an idle connection. A stop request ends these waits early.
 */
#include "src/uplink/batch_sender.h"

#include <pthread.h>

#include <condition_variable>
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/status/service_status.h"
#include "quop/utils/fleet_timing.h"
#include "src/uplink/retry_policy.h"

namespace app {

BatchSender::BatchSender(std::shared_ptr<Outbox> outbox, std::shared_ptr<HubTokenKeeper> tokens,
                         const HttpPublisher& publisher, std::string url, SenderOptions options)
    : outbox_(std::move(outbox)),
      tokens_(std::move(tokens)),
      publisher_(publisher),
      url_(std::move(url)),
      options_(options) {}

BatchSender::~BatchSender() { Stop(); }

// No lock guards task_, so Start and Stop must not run at the same time.
void BatchSender::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "vz-sender");
    run(stop);
  });
}

void BatchSender::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void BatchSender::pause(std::chrono::milliseconds wait, std::stop_token stop, Watchdog::Heartbeat& heartbeat) {
  // The mutex and condition variable are local and nobody notifies them: they only provide a timed
  // sleep that the stop token can interrupt.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // In slices, so that a long pause still shows that the task is alive and the kept
  // connection is closed once it has been idle for its keep time.
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!stop.stop_requested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    never.wait_for(lock, stop, std::min<std::chrono::steady_clock::duration>(left, slice()), [] { return false; });
    heartbeat.Beat();
    publisher_.CloseIdleConnection();
  }
}

// A keep time of 2 s gives slices of 2 s, and one of 60 s gives 5 s, the beat period. The lower
// bound of 10 ms keeps a keep time of zero from turning the waits into a busy loop.
std::chrono::milliseconds BatchSender::slice() const {
  return std::clamp<std::chrono::milliseconds>(publisher_.KeepIdle(), std::chrono::milliseconds(10),
                                               Watchdog::kBeatPeriod);
}

// Returns at the first of three events: a token newer than `generation`, the end of `wait`, or a
// stop. The caller is not told which, since the loop in run reads the token afresh for its next
// post anyway.
void BatchSender::waitForNewToken(std::uint64_t generation, std::chrono::milliseconds wait, std::stop_token stop,
                                  Watchdog::Heartbeat& heartbeat) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    const bool renewed = tokens_->WaitForNewer(generation, std::min(left, slice()), stop);
    heartbeat.Beat();
    if (renewed) break;
    publisher_.CloseIdleConnection();
  }
}

void BatchSender::run(std::stop_token stop) {
  // Dropped when run returns, so a sender that has ended is not taken for one that hangs.
  const auto heartbeat = Watchdog::Process().Register("sender");
  quop::FleetRandom random = quop::NewFleetRandom();
  quop::SenderTiming timing({options_.firstRetry, options_.maxRetry,
                             options_.batchInterval.value_or(std::chrono::milliseconds(0))});
  bool hadToken = false;
  bool outageLogged = false;  // the outage's first failed try has been logged
  while (!stop.stop_requested()) {
    // Generation 0 means that no token has come yet. The wait below is bounded by the beat period,
    // so the task keeps beating however long the first token takes.
    if (tokens_->Generation() == 0) {
      // No hub token yet: the batches wait in the outbox.
      tokens_->WaitForNewer(0, Watchdog::kBeatPeriod, stop);
      heartbeat->Beat();
      continue;
    }
    if (!hadToken) {
      // Set before the pause, so the fleet wait happens once per run and not again after the
      // `continue`, which checks for a stop before anything is posted.
      hadToken = true;
      // A token from the cloud bridge ends a wait (internet access, then the bridge's
      // answer) that every hub of the fleet began at its start; a dev token is used at once.
      if (tokens_->Renews()) {
        pause(timing.AfterFleetWait(random), stop, *heartbeat);
        continue;
      }
    }
    // Returns without a batch after one beat period at the latest, which lets an idle sender beat
    // and close its unused connection.
    auto batch = outbox_->Oldest(stop, Watchdog::kBeatPeriod);
    heartbeat->Beat();
    if (!batch) {
      publisher_.CloseIdleConnection();
      continue;
    }
    try {
      spdlog::debug("Sending batch . Size = {} bytes", batch->bytes.size());
      // Read before Token(): if a renewal falls between the two calls, this holds the older
      // generation and a refusal merely ends the token wait early. In the other order the sender
      // could wait for a successor to a token it has not tried yet.
      const std::uint64_t tokenGeneration = tokens_->Generation();
      const auto answer = publisher_.Exchange(url_, "events", batch->bytes, tokens_->Token(), batch->key);
      const PostVerdict verdict = JudgePost(answer);
      const quop::Status checked = answer ? CheckAnswer(*answer) : quop::Status(quop::Fail(answer.error()));
      if (verdict == PostVerdict::Delivered) {
        ServiceStatus::Process().BatchPosted(std::chrono::system_clock::now());
      } else {
        ServiceStatus::Process().RecordError("HTTP publish error. Err:" + (checked ? std::string() : checked.error().Text()));
      }
      // A stop leaves the loop before the verdict is acted on, so a batch whose post was cancelled
      // is neither removed nor rejected.
      if (stop.stop_requested()) break;
      if (!answer && answer.error().Code() == quop::ErrorCode::BadCredential) {
        // Nothing was sent. The token's value never goes into a log.
        if (tokens_->Renews()) {
          spdlog::warn("<uplink> The hub token holds a character that a header cannot carry: asking the cloud bridge "
                       "for a new one");
        } else {
          spdlog::error("<uplink> The hub token holds a character that a header cannot carry: dev_hub_token in the "
                        "configuration must be corrected");
        }
      } else if (!checked) {
        // An outage speaks at its first failed try; the tries after it are debug lines.
        const bool retried = verdict == PostVerdict::Retry || verdict == PostVerdict::NewToken;
        if (retried && outageLogged) {
          spdlog::debug("HTTP publish error. Err:{}", checked.error().Text());
        } else {
          spdlog::error("HTTP publish error. Err:{}", checked.error().Text());
          outageLogged = retried;
        }
      }
      switch (verdict) {
        case PostVerdict::Delivered:
        case PostVerdict::Reject: {
          const int failed = timing.FailedTries();
          if (verdict == PostVerdict::Delivered) {
            outbox_->Remove(batch->sequence);
          } else {
            outbox_->Reject(batch->sequence);
          }
          if (std::exchange(outageLogged, false)) {
            spdlog::info("<uplink> The cloud endpoint {} again after {} failed tries",
                         verdict == PostVerdict::Delivered ? "takes batches" : "answers", failed);
          }
          // Waiting() is asked after the batch has left the outbox, so the pacing counts only
          // batches still to be posted.
          pause(timing.AfterAnswer(outbox_->Waiting(), random), stop, *heartbeat);
          break;
        }
        case PostVerdict::NewToken:
          tokens_->RequestRenewal();
          // The longer of the two waits is the limit: with the default newTokenWait of 10 s, a
          // back-off of 3 s still gives the new token 10 s, while one of 40 s keeps its 40 s. A
          // new token ends either early.
          waitForNewToken(tokenGeneration, std::max(timing.AfterFailure(std::nullopt, random), options_.newTokenWait),
                          stop, *heartbeat);
          break;
        case PostVerdict::Retry:
          pause(timing.AfterFailure(answer ? answer->retryAfter : std::nullopt, random), stop, *heartbeat);
          break;
      }
    } catch (const std::exception& e) {
      // An exception costs one back-off and not the task: the loop goes on, and a batch not yet
      // removed or rejected is still in the outbox.
      spdlog::error("<uplink> Batch sender CRASHED with error :{}", e.what());
      pause(timing.AfterFailure(std::nullopt, random), stop, *heartbeat);
    }
  }
}

}  // namespace app
