// The hub token that uploads carry: the one request to the hub's cloud bridge that the
// token keeper makes, and the wait for internet access before its first request.
//
// Both operations block the calling thread (the keeper's task) for their whole run and
// never log the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "quop/errors.h"
#include "quop/transport/mqtt_transport.h"

namespace app {

// The first fetch of the hub token at start-up.
struct HubTokenStartOptions {
  std::chrono::milliseconds internetLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds internetCheckPause{std::chrono::seconds(5)};
  int attempts = 15;
  std::chrono::milliseconds pause{std::chrono::seconds(15)};  // after every failed attempt
};

// Sends "cmd.clbridge.get_auth_token" to the cloud bridge once, over the transport's
// existing connection, and waits up to `answerTimeoutSec` for the answer. The keeper
// paces the requests that follow a failure. Returns the token as received (an empty text
// is a valid answer). Errors: "request timed out" when no answer came (logged as "CB is
// not responding.Retrying": the keeper asks again), "wrong response msg type" for an
// answer of another type, or the message's error when the answer's value is not text.
[[nodiscard]] quop::Result<std::string> LoadHubTokenFromCB(const std::shared_ptr<quop::MqttTransport>& transport,
                                                           std::string_view appName, std::int64_t answerTimeoutSec);

// Waits until the internet is reachable (the host of `url` resolves, or with no host, a
// network interface is usable), at most `limit`; `stop` ends the wait early. Going on
// without internet access is deliberate: the token may still come from the hub.
void WaitForInternetAccess(std::string_view url, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                           const std::stop_token& stop);

}  // namespace app
