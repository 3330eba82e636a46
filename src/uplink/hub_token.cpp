/*
 * Fetches the hub token with one request and answer over MQTT, and holds a caller back until the
 * internet is reachable or a limit passes. The two functions do not depend on each other, keep no
 * state between calls and leave repeated attempts to the caller.
 */
#include "src/uplink/hub_token.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/edgeapp/system_check.h"
#include "quop/message/message.h"
#include "quop/transport/sync_client.h"
#include "src/app_identity.h"

namespace app {
namespace {

constexpr std::string_view kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";

}  // namespace

quop::Result<std::string> LoadHubTokenFromCB(const std::shared_ptr<quop::MqttTransport>& transport,
                                             std::string_view appName, std::int64_t answerTimeoutSec) {
  auto client = quop::NewSyncClient(transport);
  const std::string responseTopic = fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", appName);
  // Subscribed before the request is sent, or a quick answer could come while nobody listens.
  client->AddSubscription(responseTopic);

  auto request = quop::NewStringMessage("cmd.clbridge.get_auth_token", "clbridge", "", std::nullopt,
                                        std::nullopt, nullptr);
  // Has to be the topic subscribed above, as the answer is awaited there.
  request->ResponseToTopic = responseTopic;

  const auto answer = client->SendQuop(kRequestTopic, *request, answerTimeoutSec);
  // Placed ahead of the checks so that each return below leaves the client stopped.
  client->Stop();

  if (!answer) {
    spdlog::error("CB is not responding.Retrying");
    return quop::Fail(answer.error());
  }
  if ((*answer)->Type != "evt.clbridge.auth_token_report") return quop::Fail("wrong response msg type");
  return (*answer)->GetStringValue();
}

void WaitForInternetAccess(std::string_view url, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                           const std::stop_token& stop) {
  // The endpoint the uploads go to stands for internet access; without one, only the
  // network interfaces count and nothing outside is probed.
  const quop::edgeapp::SystemCheck check(quop::edgeapp::HostFromUrl(url), pause);
  (void)check.WaitForInternet(limit, stop);
}

}  // namespace app
