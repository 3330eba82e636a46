// The hub token: asked once at start-up from the hub's cloud bridge over the local
// broker, with bounded retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quop/errors.h"
#include "quop/mqtt_transport.h"

namespace app {

// The name under which start-up asks for the token; the bridge answers on
// pt:j1/mt:rsp/rt:app/rn:<name>/ad:1.
inline constexpr std::string_view kHubTokenAppName = "veltrun-vozir";

struct HubTokenRetry {
  int attempts = 15;
  std::int64_t answerTimeoutSec = 5;
  std::chrono::milliseconds pause = std::chrono::seconds(15);  // after every failed attempt
};

// Sends "cmd.clbridge.get_auth_token" to the cloud bridge until it answers, at most
// `retry.attempts` times, over the transport's existing connection. Returns the token as
// received (an empty text is a valid answer). Errors: the last attempt's error when no
// attempt was answered ("request timed out"), "wrong response msg type" for an answer of
// another type, or the message's error when the answer's value is not text.
// Blocks the caller for the whole exchange; logs no token.
quop::Result<std::string> LoadHubTokenFromCB(const std::shared_ptr<quop::MqttTransport>& transport,
                                             std::string_view appName, const HubTokenRetry& retry = {});

}  // namespace app
