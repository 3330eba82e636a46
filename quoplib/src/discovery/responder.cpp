/*
 * Answers discovery requests: the transport puts messages that match the request topic into a
 * small channel, and one thread publishes a report built from resource_ for each message it takes
 * out. RegisterResource belongs before Start, because that thread reads resource_ without a lock.
 * Stop is final once the thread has run, since Start returns at once on a closed channel.
 */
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
    : mqt_(std::move(transport)), requestsCh_(std::make_shared<MessageCh>(kRequestsCapacity)) {}

std::shared_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport) {
  return std::make_shared<ServiceDiscoveryResponder>(std::move(transport));
}

// Stop closes the channel before the join; joining alone would wait on a receive that nothing
// ends.
ServiceDiscoveryResponder::~ServiceDiscoveryResponder() { Stop(); }

void ServiceDiscoveryResponder::RegisterResource(Resource resource) { resource_ = std::move(resource); }

void ServiceDiscoveryResponder::Start() {
  if (task_.joinable() || requestsCh_->closed()) return;
  // The transport logs a failed subscription and keeps renewing a recorded one.
  (void)mqt_->Subscribe(discoveryRequestTopic_);
  mqt_->RegisterChannelWithFilter(kChannelName, requestsCh_, QuopFilter{discoveryRequestTopic_, "*", "*"});
  task_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "quop-discovery");
    responder();
  });
}

void ServiceDiscoveryResponder::Stop() {
  if (!task_.joinable()) return;
  // The channel leaves the transport before it is closed. The close then ends the receive loop,
  // which lets the join return.
  mqt_->UnregisterChannel(kChannelName);
  requestsCh_->close();
  task_.join();
}

void ServiceDiscoveryResponder::responder() {
  while (auto request = requestsCh_->receive()) {
    // An exception leaving the thread function would terminate the process, so it is caught per
    // request and the loop goes on.
    try {
      spdlog::debug("New responder request");
      auto report =
          NewMessage("evt.discovery.report", "system", "object", resource_, std::nullopt, std::nullopt, nullptr);
      Address address;
      address.MsgType = "evt";
      address.ResourceType = "discovery";
      // Best effort: the next request gets a new report.
      (void)mqt_->Publish(address, *report);
    } catch (const std::exception& e) {
      spdlog::error("<discovery> responder CRASHED with error :{}", e.what());
    }
  }
}

}  // namespace quop
