#include "src/router/from_quop_router.h"

#include <pthread.h>

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "src/uplink/hub_token.h"
#include "src/uplink/site_uploader.h"
#include "src/status/service_status.h"

namespace app {
namespace {

constexpr const char* kChannelName = "ch1";
constexpr const char* kReportsConsumerName = "ch1-reports";
constexpr std::size_t kInboundCapacity = 5;
constexpr std::size_t kSinkCapacity = 20;
constexpr const char* kCoreService = "orvello";
// The cloud bridge's answer carries the hub token: it is never batched.
constexpr const char* kHubTokenAnswer = "evt.clbridge.auth_token_report";

constexpr std::array<const char*, 3> kDeviceTopics{
    "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
    "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
    "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+",
};

OutboxLimits outboxLimits(const OutboxSettings& settings) {
  OutboxLimits limits;
  if (settings.OutboxMaxBytes && *settings.OutboxMaxBytes > 0) limits.maxBytes = *settings.OutboxMaxBytes;
  if (settings.RejectedMaxBytes && *settings.RejectedMaxBytes >= 0) limits.rejectedMaxBytes = *settings.RejectedMaxBytes;
  return limits;
}

std::string outboxDir(const Configs& configs) {
  return (std::filesystem::path(configs.path).parent_path() / "outbox").string();
}

// Device reports and every other data message: what goes into the batches.
bool isData(const quop::QuopMessage& msg) {
  return msg.Service != kCoreService && msg.Service != kServiceName && msg.Type != kHubTokenAnswer;
}

}  // namespace

FromQuopRouter::FromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                               std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle, std::shared_ptr<Configs> configsIn,
                               RouterOptions options)
    : inboundMsgCh(std::make_shared<quop::MessageCh>(kInboundCapacity)),
      mqt(std::move(transport)),
      appLifecycle(std::move(lifecycle)),
      configs(std::move(configsIn)),
      options_(options),
      httpClient(options.httpTimeout),
      pqClient(quop::primequop::NewApiClient(kServiceName, mqt, false,
                                             {quop::primequop::WithRequestTimeout(options.siteRequestTimeoutSec)})),
      tokens_(std::make_shared<HubTokenKeeper>(
          configs->DevHubToken.empty()
              ? HubTokenKeeper::FetchFunc([this] {
                  return LoadHubTokenFromCB(mqt, kHubTokenAppName,
                                            HubTokenRetry{1, options_.tokenAnswerTimeoutSec, std::chrono::milliseconds(0)});
                })
              : HubTokenKeeper::FetchFunc(),
          [this] {
            appLifecycle->SetAppState("RUNNING");
            spdlog::info("<main> Hub token is set.");
          },
          options.tokenFirstPause, options.tokenMaxPause)),
      outbox_(std::make_shared<Outbox>(outboxDir(*configs), outboxLimits(configs->Outbox))),
      siteUploads_([this] { return SendSiteUpdate(); }),
      commands_(mqt, appLifecycle, configs, [this] { siteUploads_.Request(); }),
      feeder_(outbox_),
      sender_(
          outbox_, tokens_,
          [this](const quop::ByteBlock& block, const std::string& token) {
            return httpClient.Exchange(configs->ZeziReUrl, "events", block, token);
          },
          options.sender,
          [](bool delivered, const std::string& error) {
            if (delivered) {
              ServiceStatus::Process().BatchPosted(std::chrono::system_clock::now());
            } else {
              ServiceStatus::Process().RecordError("HTTP publish error. Err:" + error);
            }
          }) {
  ServiceStatus::Process().SetOutboxWaitingSource(
      [outbox = std::weak_ptr<Outbox>(outbox_)]() -> std::uint64_t {
        const auto kept = outbox.lock();
        return kept ? kept->Waiting() : 0;
      });
  // The routing task gets the app's commands and what else is not data; the data goes
  // straight into the stream (see StartRouter).
  mqt->RegisterChannelWithFilterFunc(kChannelName, inboundMsgCh,
                                     [](const std::string&, const quop::Address&, const quop::QuopMessage& msg) {
                                       return msg.Service != kCoreService && !isData(msg);
                                     });
}

std::shared_ptr<FromQuopRouter> NewFromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options) {
  return std::make_shared<FromQuopRouter>(std::move(transport), std::move(lifecycle), std::move(configs), options);
}

FromQuopRouter::~FromQuopRouter() { Stop(); }

void FromQuopRouter::Stop() {
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  // Uploads in flight give up; their batches stay in the outbox.
  httpClient.Cancel();
  // Reports stop arriving before the stream is flushed into the outbox.
  mqt->UnregisterChannel(kReportsConsumerName);
  // A closed queue no longer holds up the transport's delivery. The routing task waits
  // for nothing on the network, so it ends at once.
  inboundMsgCh->close();
  mqt->UnregisterChannel(kChannelName);
  if (routingTask_.joinable()) routingTask_.join();
  siteUploads_.Stop();
  sender_.Stop();
  // What the stream holds goes to the outbox before the feeder ends.
  if (stream && feeder_.Started()) stream->FlushBuffer();
  feeder_.Stop();
  stream.reset();
  tokens_->Stop();
}

void FromQuopRouter::StartRouter() {
  if (routingTask_.joinable()) return;
  stream = quop::NewBufferedStream(configs->BatchSize, configs->BatchInterval * options_.batchIntervalUnit, true);
  // Reports are appended on the transport's network thread, without a queue or a task
  // switch; while an append (or the flush it starts) runs, the broker holds the next
  // reports back, so none is dropped.
  mqt->RegisterConsumer(
      kReportsConsumerName,
      [](const std::string&, const quop::Address&, const quop::QuopMessage& msg) { return isData(msg); },
      [this](quop::Message&& msg) { enqueueReport(std::move(msg)); });
  // The transport logs a failed subscription and keeps renewing a recorded one.
  (void)mqt->Subscribe(fmt::format("pt:j1/+/rt:app/rn:{}/ad:1", kServiceName));
  appLifecycle->SetConnectionState("CONNECTED");
  routingTask_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "vz-router");
    routeLoop();
  });
}

void FromQuopRouter::routeLoop() {
  while (auto msg = inboundMsgCh->receive()) {
    try {
      routeQuopMessage(*msg);
    } catch (const std::exception& e) {
      spdlog::error("<router> routeQuopMessage CRASHED with error :{}", e.what());
    } catch (...) {
      spdlog::error("<router> routeQuopMessage CRASHED with error :unknown failure");
    }
  }
}

// What reaches the routing task is never data (see the filter of "ch1"): the app's
// commands, and the cloud bridge's answer, which is only kept out of the batches.
void FromQuopRouter::routeQuopMessage(const quop::Message& msg) {
  if (!msg.Payload) return;
  const quop::QuopMessage& payload = *msg.Payload;
  if (payload.Service == kServiceName) {
    spdlog::debug("New system msg . Service = {}", payload.Service);
    commands_.Handle(payload);
    return;
  }
  spdlog::debug("<router> Hub token answer left out of the batches");
}

void FromQuopRouter::enqueueReport(quop::Message&& msg) {
  try {
    if (!msg.Payload) return;
    spdlog::debug("New data msg . Service = {}", msg.Payload->Service);
    // The record is moved into the batch unless another queue took the message too.
    if (msg.Payload.use_count() == 1) {
      stream->EnqueueMessage(msg.Topic, std::move(*msg.Payload));
    } else {
      stream->EnqueueMessage(msg.Topic, *msg.Payload);
    }
    ServiceStatus::Process().ReadingsReceived(1);
    spdlog::debug("--enqueued--");
  } catch (const std::exception& e) {
    spdlog::error("<router> routeQuopMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<router> routeQuopMessage CRASHED with error :unknown failure");
  }
}

void FromQuopRouter::StartIntegrationFlow() {
  // A flow never starts while or after the router stops.
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  if (!stream) {
    spdlog::error("<router> Integration flow can't start before the router");
    return;
  }
  spdlog::info("<router> Starting integration flow");
  // The transport logs a failed subscription and keeps renewing a recorded one.
  for (const char* topic : kDeviceTopics) (void)mqt->Subscribe(topic);

  pqClient->StartNotifyRouter();

  if (!feeder_.Started()) feeder_.Start(stream->ConfigureChanelSink(kSinkCapacity));
  sender_.Start();
}

quop::Status FromQuopRouter::SendSiteUpdate() {
  return UploadSiteStructure(*pqClient, configs->MeterId,
                             [this](std::string_view kind, std::span<const std::uint8_t> body) {
                               return PublishToHttpEndpoint(kind, body);
                             });
}

void FromQuopRouter::SetHubToken(std::string token) { tokens_->Set(std::move(token)); }

void FromQuopRouter::RequestHubToken() { tokens_->RequestRenewal(); }

quop::Status FromQuopRouter::PublishToHttpEndpoint(std::string_view kind, std::span<const std::uint8_t> body) {
  return httpClient.Post(configs->ZeziReUrl, kind, body, tokens_->Token());
}

}  // namespace app
