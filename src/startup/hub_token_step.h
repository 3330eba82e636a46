// The hub-token step of start-up: a bounded wait for internet access, then the token from
// the configuration's dev_hub_token or from the hub's cloud bridge. Success makes the app
// "RUNNING" and hands the token to the router; failure marks the connection
// "DISCONNECTED" and leaves the router without a token. Runs once, on the start-up task.
#pragma once

#include <chrono>
#include <memory>

#include "quop/edgeapp/lifecycle.h"
#include "quop/errors.h"
#include "quop/mqtt_transport.h"
#include "src/model/configs.h"
#include "src/router/from_quop_router.h"
#include "src/uplink/hub_token.h"

namespace app {

struct HubTokenStepOptions {
  std::chrono::milliseconds internetLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds internetCheckPause{std::chrono::seconds(5)};
  HubTokenRetry retry;
};

// `brokerConnection` is the outcome of connecting to the broker at messaging start-up;
// with a dev token it is the step's outcome.
void RunHubTokenStep(const Configs& configs, quop::edgeapp::Lifecycle& lifecycle, FromQuopRouter& router,
                     const std::shared_ptr<quop::MqttTransport>& transport, const quop::Status& brokerConnection,
                     const HubTokenStepOptions& options = {});

}  // namespace app
