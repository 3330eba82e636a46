// The hub token that uploads carry: how start-up obtains it, and the one request to the
// hub's cloud bridge that start-up and the token keeper's renewal both make.
//
// Both operations block the calling thread for their whole run (start-up's thread, or the
// keeper's renewal task) and never log the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quop/edgeapp/lifecycle.h"
#include "quop/errors.h"
#include "quop/mqtt_transport.h"
#include "src/model/configs.h"

namespace app {

struct HubTokenRetry {
  int attempts = 15;
  std::int64_t answerTimeoutSec = 5;
  std::chrono::milliseconds pause = std::chrono::seconds(15);  // after every failed attempt
};

struct HubTokenStepOptions {
  std::chrono::milliseconds internetLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds internetCheckPause{std::chrono::seconds(5)};
  HubTokenRetry retry;
};

// Sends "cmd.clbridge.get_auth_token" to the cloud bridge until it answers, at most
// `retry.attempts` times, over the transport's existing connection. Returns the token as
// received (an empty text is a valid answer). Errors: the last attempt's error when no
// attempt was answered ("request timed out"), "wrong response msg type" for an answer of
// another type, or the message's error when the answer's value is not text.
[[nodiscard]] quop::Result<std::string> LoadHubTokenFromCB(const std::shared_ptr<quop::MqttTransport>& transport,
                                                           std::string_view appName, const HubTokenRetry& retry = {});

// The hub-token step of start-up: a bounded wait for internet access, then the token from
// the configuration's dev_hub_token ("<main> Using dev token from config file") or from
// the cloud bridge. Returns the token and makes the app "RUNNING"; on an error the
// connection state becomes "DISCONNECTED" and the app state stays. `brokerConnection` is
// the outcome of connecting to the broker at messaging start-up; with a dev token it is
// the step's outcome. Runs once, on the start-up thread; the caller hands the token on.
[[nodiscard]] quop::Result<std::string> RunHubTokenStep(const Configs& configs, quop::edgeapp::Lifecycle& lifecycle,
                                                        const std::shared_ptr<quop::MqttTransport>& transport,
                                                        const quop::Status& brokerConnection,
                                                        const HubTokenStepOptions& options = {});

}  // namespace app
