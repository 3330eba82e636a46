#include "src/router/from_quop_router.h"

#include <pthread.h>

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/router/site_uploader.h"
#include "src/status/service_status.h"

namespace app {
namespace {

constexpr const char* kChannelName = "ch1";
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
      commands_(mqt, appLifecycle, configs, [this] { return SendSiteUpdate(); }),
      sender_([this](const quop::ByteBlock& block) { return PublishToHttpEndpoint("events", block); }) {
  mqt->RegisterChannel(kChannelName, inboundMsgCh);
}

std::shared_ptr<FromQuopRouter> NewFromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options) {
  return std::make_shared<FromQuopRouter>(std::move(transport), std::move(lifecycle), std::move(configs), options);
}

FromQuopRouter::~FromQuopRouter() {
  // Uploads in flight give up, and closing the sink queues frees a flush (and with it the
  // routing task) that waits for room.
  httpClient.Cancel();
  sender_.Stop();
  // A closed queue no longer holds up the transport's delivery.
  inboundMsgCh->close();
  mqt->UnregisterChannel(kChannelName);
  if (routingTask_.joinable()) routingTask_.join();
  stream.reset();
}

void FromQuopRouter::StartRouter() {
  if (routingTask_.joinable()) return;
  stream = quop::NewBufferedStream(configs->BatchSize, configs->BatchInterval * options_.batchIntervalUnit, true);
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

void FromQuopRouter::routeQuopMessage(const quop::Message& msg) {
  if (!msg.Payload) return;
  const quop::QuopMessage& payload = *msg.Payload;
  const std::string& serv = payload.Service;
  if (serv == kCoreService) return;
  if (serv == kServiceName) {
    spdlog::debug("New system msg . Service = {}", serv);
    commands_.Handle(payload);
    return;
  }
  if (payload.Type == kHubTokenAnswer) {
    spdlog::debug("<router> Hub token answer left out of the batches");
    return;
  }

  spdlog::debug("New data msg . Service = {}", serv);
  // The stream records the topic in the message it is given; the delivered message is
  // shared with other queues, so the stream gets a copy of its own.
  quop::QuopMessage copy = payload;
  stream->EnqueueMessage(msg.Topic, copy);
  ServiceStatus::Process().ReadingsReceived(1);
  spdlog::debug("--enqueued--");
}

void FromQuopRouter::StartIntegrationFlow() {
  if (!stream) {
    spdlog::error("<router> Integration flow can't start before the router");
    return;
  }
  spdlog::info("<router> Starting integration flow");
  for (const char* topic : kDeviceTopics) (void)mqt->Subscribe(topic);

  pqClient->StartNotifyRouter();

  sender_.Start(stream->ConfigureChanelSink(kSinkCapacity));
}

quop::Status FromQuopRouter::SendSiteUpdate() {
  return UploadSiteStructure(*pqClient, configs->MeterId,
                             [this](std::string_view kind, std::span<const std::uint8_t> body) {
                               return PublishToHttpEndpoint(kind, body);
                             });
}

void FromQuopRouter::SetHubToken(std::string token) {
  std::lock_guard guard(tokenMutex_);
  hubToken_ = std::move(token);
}

std::string FromQuopRouter::hubToken() const {
  std::lock_guard guard(tokenMutex_);
  return hubToken_;
}

quop::Status FromQuopRouter::PublishToHttpEndpoint(std::string_view kind, std::span<const std::uint8_t> body) {
  return httpClient.Post(configs->ZeziReUrl, kind, body, hubToken());
}

}  // namespace app
