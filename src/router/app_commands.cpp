/*
 * Answers app-management commands through a fixed table from message type to member function. The
 * login and token commands share authenticate, which ends in a status report. The others work from
 * the shared lifecycle and the Configs record, and a changed log level or meter id is saved to the
 * file at once. A command whose value cannot be read gets no reply, and setLogLevel sends none
 * even when it succeeds.
 */
#include "src/router/app_commands.h"

#include <array>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "quop/edgeapp/log_levels.h"
#include "quop/edgeapp/manifest.h"

namespace app {

using quop::QuopMessage;
using quop::edgeapp::ButtonActionResponse;

namespace {

// The credentials of a login or set_tokens command; nothing (logged) when they do not decode.
template <class Credentials>
std::optional<Credentials> credentialsOf(const QuopMessage& request) {
  Credentials credentials;
  if (request.GetObjectValue(credentials)) return credentials;
  spdlog::error("Incorrect login message ");
  return std::nullopt;
}

}  // namespace

quop::Address ReplyAddress() {
  quop::Address address;
  address.MsgType = "evt";
  address.ResourceType = "ad";
  address.ResourceName = kServiceName;
  address.ResourceAddress = "1";
  return address;
}

AppCommands::AppCommands(std::shared_ptr<quop::MqttTransport> transport,
                         std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle, std::shared_ptr<Configs> configs,
                         SiteUpdateFunc sendSiteUpdate)
    : mqt_(std::move(transport)),
      appLifecycle_(std::move(lifecycle)),
      configs_(std::move(configs)),
      sendSiteUpdate_(std::move(sendSiteUpdate)) {}

void AppCommands::Handle(const QuopMessage& request) {
  using Handler = void (AppCommands::*)(const QuopMessage&);
  // The array size must match the rows: with one row too few, the spare entry would pair an empty
  // type with a null handler, and a message with an empty type would call it.
  static constexpr std::array<std::pair<std::string_view, Handler>, 9> kCommands{{
      {"cmd.auth.login", &AppCommands::login},
      {"cmd.auth.set_tokens", &AppCommands::setTokens},
      {"cmd.app.get_state", &AppCommands::getState},
      {"cmd.log.set_level", &AppCommands::setLogLevel},
      {"cmd.app.get_manifest", &AppCommands::getManifest},
      {"cmd.system.reconnect", &AppCommands::reconnect},
      {"cmd.app.factory_reset", &AppCommands::factoryReset},
      {"cmd.config.extended_set", &AppCommands::setConfig},
      {"cmd.config.get_extended_report", &AppCommands::getConfigReport},
  }};
  for (const auto& [type, handler] : kCommands) {
    if (type == request.Type) {
      (this->*handler)(request);
      return;
    }
  }
}

// Credentials are neither stored nor checked; empty ones are refused, and a refusal
// leaves the authentication state as it was.
void AppCommands::authenticate(const QuopMessage& request, bool credentialsGiven) {
  AuthStatus status{"AUTHENTICATED", "", ""};
  if (!credentialsGiven) {
    status.Status = "ERROR";
    // setTokens comes through here too, so a missing access or refresh token is answered with the
    // same text. The error code stays empty.
    status.ErrorText = "Empty username or password";
  } else {
    appLifecycle_->SetAuthState("AUTHENTICATED");
  }
  reply(request, "evt.auth.status_report", std::move(status));
}

void AppCommands::login(const QuopMessage& request) {
  if (auto login = credentialsOf<Login>(request)) authenticate(request, login->IsComplete());
}

void AppCommands::setTokens(const QuopMessage& request) {
  if (auto tokens = credentialsOf<SetTokens>(request)) authenticate(request, tokens->IsComplete());
}

void AppCommands::getState(const QuopMessage& request) {
  reply(request, "evt.app.manifest_report", appLifecycle_->GetAllStates());
}

void AppCommands::setLogLevel(const QuopMessage& request) {
  auto name = request.GetStringValue();
  // A value that is not a string, or a name that ParseLevel does not know, changes nothing.
  if (!name) return;
  const auto level = quop::edgeapp::ParseLevel(*name);
  if (!level) return;
  spdlog::set_level(*level);
  // The level is already in force here and stays so when the save fails; the file then keeps the
  // old name until a later save succeeds. The name is stored as received, while the log line below
  // prints the parsed level's own name.
  configs_->LogLevel = *name;
  if (auto saved = configs_->SaveToFile(); !saved) spdlog::error("Can't save config file. Err:{}", saved.error().Text());
  spdlog::info("Log level updated to = {}", quop::edgeapp::LevelName(*level));
}

void AppCommands::getManifest(const QuopMessage& request) {
  auto mode = request.GetStringValue();
  if (!mode) {
    spdlog::error("Incorrect request format ");
    return;
  }
  auto manifest = quop::edgeapp::NewManifest();
  // Read from disk for each request, so the states filled in below never carry over into a later
  // reply.
  if (auto loaded = manifest.LoadFromFile(configs_->GetDefaultDir() + "/app-manifest.json"); !loaded) {
    spdlog::error("Failed to load manifest file .Error :{}", loaded.error().Text());
    return;
  }
  // Another string still gets a reply, with the manifest just as the file gave it.
  if (*mode == "manifest_state") {
    manifest.AppState = appLifecycle_->GetAllStates();
    auto configText = quop::json::EncodeJson(ConfigsForReport(*configs_));
    // The masked settings go in as JSON text that is already encoded. If the encoding fails, the
    // reply still goes out, with ConfigState as it was loaded.
    if (configText) manifest.ConfigState.Encoded.text = std::move(*configText);
  }
  reply(request, "evt.app.manifest_report", std::move(manifest));
}

void AppCommands::reconnect(const QuopMessage& request) {
  reply(request, "evt.app.config_action_report", ButtonActionResponse{"cmd.system.reconnect", "ok", "config", "", ""});
}

// Only the lifecycle states change; the meter id stays in the record and in the file. That is why
// setConfig checks the Config state as well as comparing ids.
void AppCommands::factoryReset(const QuopMessage& request) {
  appLifecycle_->SetConfigState("NOT_CONFIGURED");
  appLifecycle_->SetAppState("NOT_CONFIGURED");
  appLifecycle_->SetAuthState("NOT_AUTHENTICATED");
  reply(request, "evt.app.config_action_report",
        ButtonActionResponse{"cmd.app.factory_reset", "ok", "config", "", ""});
}

void AppCommands::setConfig(const QuopMessage& request) {
  // Starts from the defaults, so a request without "meter_id" counts as an empty id: a stored "m1"
  // is then replaced by "" and saved, and the step to CONFIGURED is skipped.
  Configs received;
  if (!request.GetObjectValue(received)) {
    spdlog::error("Can't parse configuration object");
    return;
  }
  // Only the meter id is taken from the request.
  std::string opStatus = "ok";
  if (received.MeterId != configs_->MeterId) {
    configs_->MeterId = received.MeterId;
    // A failed save does not undo the new id or stop the steps below; it only turns the reported
    // op status into "error".
    if (auto saved = configs_->SaveToFile(); !saved) {
      spdlog::error("Can't save config file. Err:{}", saved.error().Text());
      opStatus = "error";
    }
  }
  // Also the same meter id configures the app again after a factory reset.
  if (!configs_->MeterId.empty() && appLifecycle_->GetAllStates().Config != "CONFIGURED") {
    appLifecycle_->SetConfigState("CONFIGURED");
  }
  spdlog::info("App reconfigured . New parameters : {}", ConfigsLogText(*configs_));

  // The upload runs on its own task; the report does not wait for it.
  sendSiteUpdate_();

  // The states are read again here, so that the report shows a change to CONFIGURED made above.
  reply(request, "evt.app.config_report", ConfigReport{opStatus, appLifecycle_->GetAllStates()});
}

void AppCommands::getConfigReport(const QuopMessage& request) {
  reply(request, "evt.config.extended_report", ConfigsForReport(*configs_));
}

}  // namespace app
