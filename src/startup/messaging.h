// Messaging start-up: the connection to the hub's broker, the discovery announcement, the
// uplink and the app's router, started once by the start-up task before the main loop.
#pragma once

#include <memory>

#include "quop/discovery/responder.h"
#include "quop/edgeapp/lifecycle.h"
#include "quop/errors.h"
#include "quop/transport/mqtt_transport.h"
#include "src/model/configs.h"
#include "src/router/from_quop_router.h"
#include "src/uplink/uplink.h"

namespace app {

// What messaging start-up leaves running. Members are destroyed router first (its stream's
// last batch then reaches the uplink), transport last.
struct Messaging {
  std::shared_ptr<quop::MqttTransport> transport;
  std::shared_ptr<quop::ServiceDiscoveryResponder> responder;
  std::shared_ptr<Uplink> uplink;
  std::shared_ptr<FromQuopRouter> router;
  // The outcome of connecting to the broker (the transport's Start), kept for the
  // hub-token step: an unreachable broker is neither logged here nor fatal.
  quop::Status brokerConnection;
};

// The record that discovery reports describe this app with.
quop::Resource DiscoveryResource();

// The broker's client identifier of the service: mqtt_client_id_prefix, or the service's
// name when that is empty. It must be stable: the broker keeps the session under it.
std::string BrokerClientId(const Configs& configs);

// Creates the transport from the configuration (a persistent session under a stable
// client id: subscriptions at QoS 0 unless they ask for more, publishes at QoS 1), the
// uplink (without a hub token yet) and the router, starts the router, then connects,
// setting the connection state "CONNECTED" when it connected; sets the configuration state
// "CONFIGURED" when a meter id is configured and starts the discovery responder. Whatever
// the broker answered, everything is started.
Messaging StartMessaging(const std::shared_ptr<Configs>& configs,
                         const std::shared_ptr<quop::edgeapp::Lifecycle>& lifecycle);

}  // namespace app
