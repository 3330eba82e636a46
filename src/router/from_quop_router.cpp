#include "src/router/from_quop_router.h"

#include <pthread.h>

#include <array>
#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/app_identity.h"
#include "src/status/service_status.h"

namespace app {
namespace {

constexpr const char* kChannelName = "ch1";
constexpr const char* kReportsConsumerName = "ch1-reports";
constexpr std::size_t kInboundCapacity = 5;
constexpr std::uint8_t kReportQos = 1;
constexpr const char* kCoreService = "orvello";
// The cloud bridge's answer carries the hub token: it is never batched. The token keeper's
// request takes it; nothing here does.
constexpr const char* kHubTokenAnswer = "evt.clbridge.auth_token_report";

constexpr std::array<const char*, 3> kDeviceTopics{
    "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
    "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
    "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+",
};

// Device reports and every other data message: what goes into the batches.
bool isData(const quop::QuopMessage& msg) {
  return msg.Service != kCoreService && msg.Service != kServiceName && msg.Type != kHubTokenAnswer;
}

}  // namespace

FromQuopRouter::FromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                               std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle, std::shared_ptr<Configs> configs,
                               std::shared_ptr<Uplink> uplink, RouterOptions options)
    : inboundMsgCh_(std::make_shared<quop::MessageCh>(kInboundCapacity)),
      mqt_(std::move(transport)),
      appLifecycle_(std::move(lifecycle)),
      configs_(std::move(configs)),
      uplink_(std::move(uplink)),
      options_(options),
      commands_(mqt_, appLifecycle_, configs_, std::bind_front(&Uplink::RequestSiteUpdate, uplink_)) {
  // The routing task gets the app's commands only; the data goes straight into the stream
  // (see StartRouter). The cloud bridge's token answer is neither: the request that asked
  // for it takes it from a queue of its own (matched by its correlation), so it is kept out
  // of both. A burst of commands holds the read until the routing task has room for each:
  // every command is answered.
  mqt_->RegisterChannelWithFilterFunc(
      kChannelName, inboundMsgCh_,
      [](const std::string&, const quop::Address&, const quop::QuopMessage& msg) {
        return msg.Service == kServiceName;
      },
      quop::WhenFull::HoldTheRead);
}

std::shared_ptr<FromQuopRouter> NewFromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, std::shared_ptr<Uplink> uplink,
                                                  RouterOptions options) {
  return std::make_shared<FromQuopRouter>(std::move(transport), std::move(lifecycle), std::move(configs),
                                          std::move(uplink), options);
}

FromQuopRouter::~FromQuopRouter() { Stop(); }

void FromQuopRouter::Stop() {
  std::lock_guard guard(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  // Reports stop arriving before the stream is flushed.
  mqt_->UnregisterChannel(kReportsConsumerName);
  // A closed queue no longer holds up the transport's delivery. The routing task waits
  // for nothing on the network, so it ends at once.
  inboundMsgCh_->close();
  mqt_->UnregisterChannel(kChannelName);
  if (routingTask_.joinable()) routingTask_.join();
  // What the stream holds goes onto the uplink's sink queue; closing the stream closes
  // that queue, and the uplink's feeder takes what is on it into the outbox.
  if (stream_) stream_->FlushBuffer();
  stream_.reset();
}

void FromQuopRouter::StartRouter() {
  if (routingTask_.joinable()) return;
  stream_ = quop::NewBufferedStream(configs_->BatchSize, configs_->BatchInterval * options_.batchIntervalUnit, true);
  // Every batch goes to the outbox from the first report on, whether the flow has started
  // or not: a persistent broker session may deliver reports as soon as it connects.
  uplink_->Collect(*stream_);
  // Reports are appended on the transport's network thread, without a queue or a task
  // switch; while an append (or the flush it starts) runs, the broker holds the next
  // reports back, so none is dropped.
  mqt_->RegisterConsumer(
      kReportsConsumerName,
      [](const std::string&, const quop::Address&, const quop::QuopMessage& msg) { return isData(msg); },
      [this](quop::Message&& msg) { enqueueReport(std::move(msg)); });
  // The transport records every filter, also one the broker refuses: a refused filter is
  // named in an error line and sent again alone, with a growing pause, until granted.
  (void)mqt_->Subscribe(fmt::format("pt:j1/+/rt:app/rn:{}/ad:1", kServiceName));
  appLifecycle_->SetConnectionState("CONNECTED");
  routingTask_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "vz-router");
    routeLoop();
  });
}

void FromQuopRouter::routeLoop() {
  while (auto msg = inboundMsgCh_->receive()) {
    try {
      routeQuopMessage(*msg);
    } catch (const std::exception& e) {
      spdlog::error("<router> routeQuopMessage CRASHED with error :{}", e.what());
    } catch (...) {
      spdlog::error("<router> routeQuopMessage CRASHED with error :unknown failure");
    }
  }
}

// What reaches the routing task is an app command (see the filter of "ch1").
void FromQuopRouter::routeQuopMessage(const quop::Message& msg) {
  if (!msg.Payload) return;
  const quop::QuopMessage& payload = *msg.Payload;
  spdlog::debug("New system msg . Service = {}", payload.Service);
  commands_.Handle(payload);
}

void FromQuopRouter::enqueueReport(quop::Message&& msg) {
  try {
    if (!msg.Payload) return;
    spdlog::debug("New data msg . Service = {}", msg.Payload->Service);
    // The record is moved into the batch unless another queue took the message too.
    if (msg.Payload.use_count() == 1) {
      stream_->EnqueueMessage(msg.Topic, std::move(*msg.Payload));
    } else {
      stream_->EnqueueMessage(msg.Topic, *msg.Payload);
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
  if (!stream_) {
    spdlog::error("<router> Integration flow can't start before the router");
    return;
  }
  spdlog::info("<router> Starting integration flow");
  // The transport records every filter, also one the broker refuses: a refused filter is
  // named in an error line and sent again alone, with a growing pause, until granted.
  // At QoS 1, so that the broker keeps the reports for the service's session while it is
  // away; everything else is subscribed at QoS 0 and is not kept.
  for (const char* topic : kDeviceTopics) (void)mqt_->Subscribe(topic, kReportQos);
  uplink_->Start();
  flowStarted_ = true;
}

}  // namespace app
