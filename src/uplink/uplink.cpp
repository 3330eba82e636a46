#include "src/uplink/uplink.h"

#include <filesystem>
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

OutboxLimits outboxLimits(const OutboxSettings& settings) {
  OutboxLimits limits;
  if (settings.OutboxMaxBytes && *settings.OutboxMaxBytes > 0) limits.maxBytes = *settings.OutboxMaxBytes;
  if (settings.RejectedMaxBytes && *settings.RejectedMaxBytes >= 0) limits.rejectedMaxBytes = *settings.RejectedMaxBytes;
  return limits;
}

std::string outboxDir(const Configs& configs) {
  return (std::filesystem::path(configs.path).parent_path() / "outbox").string();
}

// One request to the cloud bridge per renewal attempt; the keeper paces the attempts.
HubTokenKeeper::FetchFunc tokenFetch(const std::shared_ptr<quop::MqttTransport>& transport, const Configs& configs,
                                     const UplinkOptions& options) {
  if (!configs.DevHubToken.empty()) return {};
  return std::bind_front(LoadHubTokenFromCB, transport, std::string_view(kHubTokenAppName),
                         HubTokenRetry{1, options.tokenAnswerTimeoutSec, std::chrono::milliseconds(0)});
}

}  // namespace

Uplink::Uplink(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
               std::shared_ptr<const Configs> configs, UplinkOptions options)
    : configs_(std::move(configs)),
      httpClient_(options.httpTimeout),
      pqClient_(quop::primequop::NewApiClient(kServiceName, transport, false,
                                              {quop::primequop::WithRequestTimeout(options.siteRequestTimeoutSec)})),
      tokens_(std::make_shared<HubTokenKeeper>(
          tokenFetch(transport, *configs_, options),
          [lifecycle = std::move(lifecycle)] {
            lifecycle->SetAppState("RUNNING");
            spdlog::info("<main> Hub token is set.");
          },
          options.tokenFirstPause, options.tokenMaxPause)),
      outbox_(std::make_shared<Outbox>(outboxDir(*configs_), outboxLimits(configs_->Outbox))),
      siteUploads_(pqClient_, configs_, httpClient_, *tokens_),
      feeder_(outbox_),
      sender_(outbox_, tokens_, httpClient_, configs_->ZeziReUrl, options.sender) {
  ServiceStatus::Process().SetOutboxWaitingSource(
      [outbox = std::weak_ptr<Outbox>(outbox_)]() -> std::uint64_t {
        const auto kept = outbox.lock();
        return kept ? kept->Waiting() : 0;
      });
}

std::shared_ptr<Uplink> NewUplink(std::shared_ptr<quop::MqttTransport> transport,
                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                  std::shared_ptr<const Configs> configs, UplinkOptions options) {
  return std::make_shared<Uplink>(std::move(transport), std::move(lifecycle), std::move(configs), options);
}

Uplink::~Uplink() { Stop(); }

void Uplink::Start(quop::BufferedStream& stream) {
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  pqClient_->StartNotifyRouter();
  if (!feeder_.Started()) feeder_.Start(stream.ConfigureChanelSink(kSinkCapacity));
  sender_.Start();
}

void Uplink::SetHubToken(std::string token) { tokens_->Set(std::move(token)); }

void Uplink::RequestHubToken() { tokens_->RequestRenewal(); }

void Uplink::RequestSiteUpdate() { siteUploads_.Request(); }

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
