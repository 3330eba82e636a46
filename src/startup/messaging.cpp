/*
 * Builds the messaging objects in dependency order and connects last. The uplink is made on the
 * transport, and the router on both; the router starts and the discovery record is registered
 * before the transport's Start. A failed connection stops nothing: its outcome travels back in the
 * returned Messaging, which the caller owns.
 */
#include "src/startup/messaging.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "src/app_identity.h"
#include "src/status/service_status.h"

namespace app {

quop::Resource DiscoveryResource() {
  quop::Resource resource;
  resource.ResourceName = kServiceName;
  resource.ResourceType = "app";
  resource.ResourceFullName = "Veltrun data exchange";
  resource.Description = "Norvane - Veltrun data exchange";
  resource.Author = "support@norvane.no";
  resource.Version = "1";
  resource.InstanceId = "1";
  resource.ConfigRequired = false;
  resource.IsInstanceConfigurable = false;
  return resource;
}

std::string BrokerClientId(const Configs& configs) {
  return configs.MqttClientIdPrefix.empty() ? std::string(kServiceName) : configs.MqttClientIdPrefix;
}

Messaging StartMessaging(const std::shared_ptr<Configs>& configs,
                         const std::shared_ptr<quop::edgeapp::Lifecycle>& lifecycle) {
  Messaging messaging;
  messaging.transport = quop::NewMqttTransport(configs->MqttServerURI, BrokerClientId(*configs),
                                               configs->MqttUsername, configs->MqttPassword, false, 0, 1);
  // Everything that takes messages is in place before the connection: the broker sends
  // what it kept for the session right after it accepts it.
  messaging.uplink = NewUplink(messaging.transport, lifecycle, configs);
  messaging.router = NewFromQuopRouter(messaging.transport, lifecycle, configs, messaging.uplink);
  messaging.router->StartRouter();
  messaging.responder = quop::NewServiceDiscoveryResponder(messaging.transport);
  messaging.responder->RegisterResource(DiscoveryResource());
  // The process-wide status outlives this call and keeps the function, so it holds the transport
  // weakly: it neither extends the transport's life nor touches a destroyed one, and reads 0 once
  // the transport is gone.
  ServiceStatus::Process().SetSubscriptionsRefusedSource(
      [transport = std::weak_ptr<quop::MqttTransport>(messaging.transport)]() -> std::uint64_t {
        const auto kept = transport.lock();
        return kept ? kept->RefusedSubscriptions() : 0;
      });

  messaging.brokerConnection = messaging.transport->Start();
  if (messaging.brokerConnection) lifecycle->SetConnectionState("CONNECTED");
  // The main loop waits for this state before it calls StartIntegrationFlow; with an empty meter
  // id it is not set here.
  if (!configs->MeterId.empty()) lifecycle->SetConfigState("CONFIGURED");
  messaging.responder->Start();
  return messaging;
}

}  // namespace app
