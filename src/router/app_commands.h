// AppCommands: the commands that the hub's app-management tools send to this app, their
// effects and their replies.
//
// A reply carries the request's correlation and goes to the request's "resp_to" topic, or
// to the app's reply address pt:j1/mt:evt/rt:ad/rn:veltrun-zezire/ad:1 when there is none
// or the send fails. A "resp_to" that is no valid topic to publish on loses the reply.
// Secrets of the configuration never leave in a reply: the broker password and the dev
// hub token read "********" when set.
//
// Threads: only the router's task calls Handle, one message at a time. The lifecycle
// guards itself; the configuration is changed here only (log level, meter id).
#pragma once

#include <functional>

#include <memory>
#include <string_view>

#include "quop/edgeapp/lifecycle.h"
#include "quop/message/address.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_transport.h"
#include "src/app_identity.h"
#include "src/model/configs.h"

namespace app {

// pt:j1/mt:evt/rt:ad/rn:veltrun-zezire/ad:1
quop::Address ReplyAddress();

class AppCommands {
 public:
  // Starts the site-structure upload in the background (the uplink's site upload task);
  // called by "cmd.config.extended_set" on the router's task, which does not wait for it.
  using SiteUpdateFunc = std::function<void()>;

  AppCommands(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
              std::shared_ptr<Configs> configs, SiteUpdateFunc sendSiteUpdate);
  AppCommands(const AppCommands&) = delete;
  AppCommands& operator=(const AppCommands&) = delete;

  // Handles one command by its message type; a type this app does not know is dropped
  // without reply.
  void Handle(const quop::QuopMessage& request);

 private:
  void login(const quop::QuopMessage& request);
  void setTokens(const quop::QuopMessage& request);
  void getState(const quop::QuopMessage& request);
  void setLogLevel(const quop::QuopMessage& request);
  void getManifest(const quop::QuopMessage& request);
  void reconnect(const quop::QuopMessage& request);
  void factoryReset(const quop::QuopMessage& request);
  void setConfig(const quop::QuopMessage& request);
  void getConfigReport(const quop::QuopMessage& request);

  void authenticate(const quop::QuopMessage& request, bool credentialsGiven);

  template <class T>
  void reply(const quop::QuopMessage& request, std::string_view type, T value) {
    auto response = quop::NewMessage(type, kServiceName, "object", std::move(value), std::nullopt, std::nullopt,
                                     &request);
    const quop::Status sent = mqt_->RespondToRequest(request, *response);
    if (sent) return;
    // A "resp_to" that cannot be published on is logged by the transport and its reply
    // dropped; only a missing one or a failed send falls back to the reply address.
    if (sent.error().Code() != quop::ErrorCode::InvalidTopic) {
      (void)mqt_->Publish(ReplyAddress(), *response);  // the last way out; nothing is left to try
    }
  }

  const std::shared_ptr<quop::MqttTransport> mqt_;
  const std::shared_ptr<quop::edgeapp::Lifecycle> appLifecycle_;
  const std::shared_ptr<Configs> configs_;
  const SiteUpdateFunc sendSiteUpdate_;
};

}  // namespace app
