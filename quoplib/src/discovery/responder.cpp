#include "quop/discovery/responder.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace quop {
namespace {
constexpr const char* kChannelName = "discovery-responder";
// Requests waiting while a report goes out; more are dropped by the transport.
constexpr std::size_t kRequestsCapacity = 4;
}  // namespace

ServiceDiscoveryResponder::ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport)
    : mqt(std::move(transport)), requestsCh(std::make_shared<MessageCh>(kRequestsCapacity)) {}

std::shared_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport) {
  return std::make_shared<ServiceDiscoveryResponder>(std::move(transport));
}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() { Stop(); }

void ServiceDiscoveryResponder::RegisterResource(Resource resourceIn) { resource = std::move(resourceIn); }

void ServiceDiscoveryResponder::Start() {
  if (task.joinable() || requestsCh->closed()) return;
  (void)mqt->Subscribe(discoveryRequestTopic);
  mqt->RegisterChannelWithFilter(kChannelName, requestsCh, QuopFilter{discoveryRequestTopic, "*", "*"});
  task = std::jthread([this] {
    pthread_setname_np(pthread_self(), "quop-discovery");
    responder();
  });
}

void ServiceDiscoveryResponder::Stop() {
  if (!task.joinable()) return;
  mqt->UnregisterChannel(kChannelName);
  requestsCh->close();
  task.join();
}

void ServiceDiscoveryResponder::responder() {
  while (auto request = requestsCh->receive()) {
    try {
      spdlog::debug("New responder request");
      auto report = NewMessage("evt.discovery.report", "system", "object", resource, std::nullopt, std::nullopt, nullptr);
      Address address;
      address.MsgType = "evt";
      address.ResourceType = "discovery";
      (void)mqt->Publish(address, *report);
    } catch (const std::exception& e) {
      spdlog::error("<discovery> responder CRASHED with error :{}", e.what());
    }
  }
}

}  // namespace quop
