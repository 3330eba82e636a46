/*
 * Wires the path from the router's stream to the cloud endpoint and controls its life.
 * Construction opens the outbox and the journal and takes over unfinished batches, Collect
 * connects the stream to the feeder, and Start lets the sender post. The token keeper is shared by
 * the sender and the site uploads, which both need a token before they post. One mutex and the
 * stopped flag order Collect, Start and Stop, and after Stop the other two do nothing.
 */
#include "src/uplink/uplink.h"

#include <filesystem>
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/app_identity.h"
#include "src/status/service_status.h"
#include "src/uplink/hub_token.h"

namespace app {
namespace {

constexpr std::size_t kSinkCapacity = 20;

// A missing or out-of-range setting leaves the default of OutboxLimits in place. Zero is accepted
// for the rejected batches but not for the outbox itself, whose limit must be positive.
OutboxLimits outboxLimits(const OutboxSettings& settings) {
  OutboxLimits limits;
  if (settings.OutboxMaxBytes && *settings.OutboxMaxBytes > 0) limits.maxBytes = *settings.OutboxMaxBytes;
  if (settings.RejectedMaxBytes && *settings.RejectedMaxBytes >= 0) limits.rejectedMaxBytes = *settings.RejectedMaxBytes;
  return limits;
}

std::string outboxDir(const Configs& configs) {
  return (std::filesystem::path(configs.Path).parent_path() / "outbox").string();
}

// The open batch's journal, in WORKDIR/data/buffer; none when the folder is unusable.
std::shared_ptr<quop::BatchJournal> openJournal(const Configs& configs) {
  // An unset interval means 1 second, and a negative one is raised to 0.
  const std::int64_t seconds = configs.Outbox.BufferSyncSeconds.value_or(1);
  const auto interval = std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  auto journal =
      quop::BatchJournal::Open((std::filesystem::path(configs.Path).parent_path() / "buffer").string(), interval);
  if (!journal) {
    spdlog::error("<journal> The open batch is kept in memory only: {}", journal.error().Text());
    return nullptr;
  }
  return std::move(*journal);
}

// One request to the cloud bridge per renewal attempt; the keeper paces the attempts.
HubTokenKeeper::FetchFunc tokenFetch(const std::shared_ptr<quop::MqttTransport>& transport, const Configs& configs,
                                     const UplinkOptions& options) {
  // With a dev token the keeper gets an empty function, so no request to the cloud bridge is
  // bound.
  if (!configs.DevHubToken.empty()) return {};
  return std::bind_front(LoadHubTokenFromCB, transport, std::string_view(kHubTokenAppName),
                         options.tokenAnswerTimeoutSec);
}

// The sender paces its posts by the configuration's batch interval unless told otherwise.
SenderOptions senderOptions(SenderOptions options, const Configs& configs) {
  // An interval already set in the options wins. A negative configured one counts as zero: -5
  // gives 0 seconds.
  if (!options.batchInterval) options.batchInterval = std::chrono::seconds(std::max(configs.BatchInterval, 0));
  return options;
}

}  // namespace

// Members are built in the order the class declares them, so the client, the keeper, the outbox
// and the journal must stay declared before the upload task, the feeder and the sender that
// receive them here. `transport` is not moved from, because the body still needs it.
Uplink::Uplink(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
               std::shared_ptr<const Configs> configs, UplinkOptions options)
    : configs_(std::move(configs)),
      lifecycle_(std::move(lifecycle)),
      options_(options),
      httpClient_(options.httpTimeout),
      pqClient_(quop::primequop::NewApiClient(kServiceName, transport, false,
                                              {quop::primequop::WithRequestTimeout(options.siteRequestTimeoutSec)})),
      tokens_(std::make_shared<HubTokenKeeper>(
          tokenFetch(transport, *configs_, options),
          [lifecycle = lifecycle_] {
            lifecycle->SetAppState("RUNNING");
            spdlog::info("<main> Hub token is set.");
          },
          options.tokenFirstPause, options.tokenMaxPause)),
      outbox_(std::make_shared<Outbox>(outboxDir(*configs_), outboxLimits(configs_->Outbox))),
      journal_(openJournal(*configs_)),
      siteUploads_(pqClient_, configs_, httpClient_, *tokens_),
      feeder_(outbox_, journal_),
      sender_(outbox_, tokens_, httpClient_, configs_->ZeziReUrl, senderOptions(options.sender, *configs_)) {
  // The status object gets only a weak reference, so its callback does not keep the outbox alive;
  // once the outbox is gone it reports 0.
  ServiceStatus::Process().SetOutboxWaitingSource(
      [outbox = std::weak_ptr<Outbox>(outbox_)]() -> std::uint64_t {
        const auto kept = outbox.lock();
        return kept ? kept->Waiting() : 0;
      });
  if (journal_) {
    // Comes before any Collect can attach the journal to a stream, so recovery meets no batch of
    // this run.
    recoverUnfinishedBatches();
    outbox_->CountAlso([journal = journal_] { return journal->Bytes(); });
    // The broker gets no acknowledgement of a report before it is in the journal's file.
    transport->SetAcknowledgeGate([journal = journal_] { journal->Write(); });
  }
}

// Compresses each recovered batch and pushes it into the outbox. Its journal segment is the only
// other copy, so it is released at once only when the outbox reports the batch on disk; for one
// not yet synced the feeder releases it with the next sync, and for any other result it stays.
void Uplink::recoverUnfinishedBatches() {
  const auto compressor = quop::NewMsgCompressor();
  for (const auto& batch : journal_->Recover()) {
    auto bytes = compressor->CompressBinMsg(batch.batchText);
    if (!bytes) continue;  // logged by the compressor; the segment stays for the next start
    const Stored stored = outbox_->Push(std::move(*bytes));
    spdlog::info("<outbox> Unfinished batch of {} readings taken over from before the start", batch.messages);
    if (stored == Stored::OnDisk) journal_->Release(batch.segment);
    if (stored == Stored::NotSynced) feeder_.ReleaseWithNextSync(batch.segment);
  }
}

std::shared_ptr<Uplink> NewUplink(std::shared_ptr<quop::MqttTransport> transport,
                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                  std::shared_ptr<const Configs> configs, UplinkOptions options) {
  return std::make_shared<Uplink>(std::move(transport), std::move(lifecycle), std::move(configs), options);
}

Uplink::~Uplink() { Stop(); }

void Uplink::Collect(quop::BufferedStream& stream) {
  std::lock_guard guard(stopMutex_);
  // The feeder is started once, so a second stream would be ignored.
  if (stopped_ || feeder_.Started()) return;
  if (journal_) stream.AttachJournal(journal_);
  feeder_.Start(stream.ConfigureChannelSink(kSinkCapacity));
}

void Uplink::Start() {
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  pqClient_->StartNotifyRouter();
  feeder_.PostEmptyBatches();
  sender_.Start();
}

void Uplink::SetHubToken(std::string token) { tokens_->Set(std::move(token)); }

void Uplink::StartHubToken(const quop::Status& brokerConnection) {
  // A dev token never leads to a fetch: it is stored if the broker connection came up, and
  // otherwise only the connection state changes.
  if (!configs_->DevHubToken.empty()) {
    spdlog::info("<main> Using dev token from config file");
    if (brokerConnection) {
      tokens_->Set(configs_->DevHubToken);
    } else {
      lifecycle_->SetConnectionState("DISCONNECTED");
    }
    return;
  }
  // The closures below hold copies of the start options, the address and the lifecycle pointer, so
  // they do not depend on this object when they run in the background.
  const HubTokenStartOptions start = options_.tokenStart;
  tokens_->FetchFirst({
      .prepare =
          [url = configs_->ZeziReUrl, start](std::stop_token stop) {
            WaitForInternetAccess(url, start.internetLimit, start.internetCheckPause, stop);
          },
      .attempts = start.attempts,
      .pause = start.pause,
      .failed = [lifecycle = lifecycle_] { lifecycle->SetConnectionState("DISCONNECTED"); },
  });
}

void Uplink::RequestSiteUpdate() { siteUploads_.Request(); }

// The HTTP client is cancelled first, so that the joins below need not sit out a post's time-out,
// 20 seconds by default. The lock is held throughout, so a second caller returns only after every
// task has ended.
void Uplink::Stop() {
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  // Uploads in flight give up; their batches stay in the outbox.
  httpClient_.Cancel();
  siteUploads_.Stop();
  sender_.Stop();
  // What is on the sink queue goes to the outbox before the feeder ends.
  feeder_.Stop();
  tokens_->Stop();
}

}  // namespace app
