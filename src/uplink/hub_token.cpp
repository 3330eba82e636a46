#include "src/uplink/hub_token.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "quop/edgeapp/system_check.h"
#include "quop/message.h"
#include "quop/sync_client.h"
#include "src/app_identity.h"

namespace app {
namespace {

constexpr std::string_view kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";

}  // namespace

quop::Result<std::string> LoadHubTokenFromCB(const std::shared_ptr<quop::MqttTransport>& transport,
                                             std::string_view appName, const HubTokenRetry& retry) {
  auto client = quop::NewSyncClient(transport);
  const std::string responseTopic = fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", appName);
  client->AddSubscription(responseTopic);

  auto request = quop::NewStringMessage("cmd.clbridge.get_auth_token", "clbridge", "", std::nullopt,
                                        std::nullopt, nullptr);
  request->ResponseToTopic = responseTopic;

  quop::Result<std::shared_ptr<quop::QuopMessage>> answer = quop::Fail(quop::ErrRequestTimedOut);
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    answer = client->SendQuop(kRequestTopic, *request, retry.answerTimeoutSec);
    if (answer) break;
    spdlog::error("CB is not responding.Retrying");
    std::this_thread::sleep_for(retry.pause);
  }
  client->Stop();

  if (!answer) return quop::Fail(answer.error());
  if ((*answer)->Type != "evt.clbridge.auth_token_report") return quop::Fail("wrong response msg type");
  return (*answer)->GetStringValue();
}

quop::Result<std::string> RunHubTokenStep(const Configs& configs, quop::edgeapp::Lifecycle& lifecycle,
                                          const std::shared_ptr<quop::MqttTransport>& transport,
                                          const quop::Status& brokerConnection, const HubTokenStepOptions& options) {
  // The endpoint the uploads go to stands for internet access; without one, only the
  // network interfaces count and nothing outside is probed. Going on without internet
  // access is deliberate: the token may still come from the hub.
  const quop::edgeapp::SystemCheck check(quop::edgeapp::HostFromUrl(configs.ZeziReUrl), options.internetCheckPause);
  (void)check.WaitForInternet(options.internetLimit);

  quop::Result<std::string> token;
  if (configs.DevHubToken.empty()) {
    token = LoadHubTokenFromCB(transport, kHubTokenAppName, options.retry);
  } else {
    spdlog::info("<main> Using dev token from config file");
    token = brokerConnection ? quop::Result<std::string>(configs.DevHubToken) : quop::Fail(brokerConnection.error());
  }
  if (token) {
    lifecycle.SetAppState("RUNNING");
  } else {
    lifecycle.SetConnectionState("DISCONNECTED");
  }
  return token;
}

}  // namespace app
