// Messaging start-up: the connection to the hub's broker, the discovery announcement, the
// uplink and the app's router, started once by the start-up task before the main loop.
#pragma once

#include <memory>

#include "quop/discovery/responder.h"
#include "quop/edgeapp/lifecycle.h"
#include "quop/errors.h"
#include "quop/mqtt_transport.h"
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

// Creates the transport from the configuration (clean session, QoS 1 both ways) and
// starts it, setting the connection state "CONNECTED" when it connected; sets the
// configuration state "CONFIGURED" when a meter id is configured; starts the discovery
// responder, creates the uplink (without a hub token yet) and starts the router. Whatever
// the broker answered, everything is started.
Messaging StartMessaging(const std::shared_ptr<Configs>& configs,
                         const std::shared_ptr<quop::edgeapp::Lifecycle>& lifecycle);

}  // namespace app
