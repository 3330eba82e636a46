#include "src/startup/hub_token_step.h"

#include <spdlog/spdlog.h>

#include "quop/edgeapp/system_check.h"

namespace app {

void RunHubTokenStep(const Configs& configs, quop::edgeapp::Lifecycle& lifecycle, FromQuopRouter& router,
                     const std::shared_ptr<quop::MqttTransport>& transport, const quop::Status& brokerConnection,
                     const HubTokenStepOptions& options) {
  // The endpoint the uploads go to stands for internet access; without one, only the
  // network interfaces count and nothing outside is probed. Going on without internet
  // access is deliberate: the token may still come from the hub.
  const quop::edgeapp::SystemCheck check(quop::edgeapp::HostFromUrl(configs.ZeziReUrl), options.internetCheckPause);
  (void)check.WaitForInternet(options.internetLimit);

  quop::Result<std::string> token = quop::Fail("no token");
  if (!configs.DevHubToken.empty()) {
    spdlog::info("<main> Using dev token from config file");
    if (brokerConnection) {
      token = configs.DevHubToken;
    } else {
      token = quop::Fail(brokerConnection.error());
    }
  } else {
    token = LoadHubTokenFromCB(transport, kHubTokenAppName, options.retry);
  }

  if (!token) {
    lifecycle.SetConnectionState("DISCONNECTED");
    // Uploads go on with an empty token meanwhile; the outbox keeps what is refused.
    if (configs.DevHubToken.empty()) router.RequestHubToken();
    return;
  }
  lifecycle.SetAppState("RUNNING");
  router.SetHubToken(std::move(*token));
  spdlog::info("<main> Hub token is set.");
}

}  // namespace app
