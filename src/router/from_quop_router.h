// FromQuopRouter: the application's router. It receives every message the transport
// delivers and sorts it by the service its payload names: the core service's messages
// ("orvello") are dropped, this app's own ("veltrun-zezire") are app commands, and every
// other message is data for the batching stream. The integration flow subscribes the
// device topics and hands the stream's batches to the outbox, from which the sender posts
// them to the cloud endpoint.
//
// Threads: the routing task (started by StartRouter) handles the app's commands from
// `inboundMsgCh` one at a time; data messages are appended to the stream on the
// transport's network thread; the stream's timer task flushes batches; the feeder moves
// them into the outbox; the sender task posts them; site uploads run on a task of their
// own. StartRouter, StartIntegrationFlow, SetHubToken and Stop are called by the start-up
// task (Stop also by the stop path). The hub token keeper guards the token. Stop (and the
// destructor) stops and joins every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "quop/edgeapp/lifecycle.h"
#include "quop/errors.h"
#include "quop/message.h"
#include "quop/mqtt_transport.h"
#include "quop/quoptype/primequop/api_client.h"
#include "quop/batching/streams.h"
#include "src/model/configs.h"
#include "src/router/app_commands.h"
#include "src/uplink/batch_sender.h"
#include "src/uplink/http_publisher.h"
#include "src/uplink/hub_token_keeper.h"
#include "src/uplink/outbox.h"
#include "src/uplink/outbox_feeder.h"
#include "src/uplink/site_upload_task.h"

namespace app {

// Waits of the router; the defaults are the product's.
struct RouterOptions {
  // What one unit of the configuration's batch_interval lasts.
  std::chrono::milliseconds batchIntervalUnit{std::chrono::seconds(1)};
  // Time-out over one whole upload, from connecting to the answer.
  std::chrono::milliseconds httpTimeout{std::chrono::seconds(20)};
  // Wait for the core service's answer to a site request.
  std::int64_t siteRequestTimeoutSec = 5;
  // Waits between two posts of a batch the endpoint did not take.
  SenderOptions sender;
  // Waits between two requests for a new hub token.
  std::chrono::milliseconds tokenFirstPause{std::chrono::seconds(1)};
  std::chrono::milliseconds tokenMaxPause{std::chrono::minutes(5)};
  // Wait for the cloud bridge's answer to one token request.
  std::int64_t tokenAnswerTimeoutSec = 5;
};

class FromQuopRouter {
 public:
  FromQuopRouter(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                 std::shared_ptr<Configs> configs, RouterOptions options);
  ~FromQuopRouter();
  FromQuopRouter(const FromQuopRouter&) = delete;
  FromQuopRouter& operator=(const FromQuopRouter&) = delete;

  // Creates the stream (batch_size, batch_interval, gzip), subscribes the app topic
  // (an error is ignored), sets the connection state "CONNECTED" and starts the routing
  // task. Once only.
  void StartRouter();

  // Subscribes the device topics (errors ignored); the first call also connects the stream
  // to the outbox and starts the sender, which posts what the outbox holds, oldest first.
  // Needs a started router.
  void StartIntegrationFlow();

  // The bearer token of every later upload.
  void SetHubToken(std::string token);

  // Keeps asking the cloud bridge for a hub token in the background until it answers;
  // each token obtained makes the app "RUNNING". Does nothing with a dev token.
  void RequestHubToken();

  // The clean stop: no more messages are routed, the stream's buffer is flushed into the
  // outbox, uploads in flight are cancelled (their batches stay in the outbox) and every
  // task is joined. Idempotent; the destructor calls it.
  void Stop();

  // Number of batches waiting in the outbox.
  std::size_t BatchesWaiting() const { return outbox_->Waiting(); }

  // Posts `body` to the configuration's data_ex_url with "Msg_type: <kind>" and the hub
  // token (see HttpPublisher::Post for the errors).
  quop::Status PublishToHttpEndpoint(std::string_view kind, std::span<const std::uint8_t> body);

  // Fetches the home's structure from the core service and uploads it, tagged with the
  // meter id, as a "site-structure" upload. Runs on the site upload task. Errors: the site
  // request's, the encoder's, the compressor's and PublishToHttpEndpoint's.
  quop::Status SendSiteUpdate();

 private:
  void routeQuopMessage(const quop::Message& msg);
  // Appends one data message to the stream; called on the transport's network thread.
  void enqueueReport(quop::Message&& msg);
  void routeLoop();

  const std::shared_ptr<quop::MessageCh> inboundMsgCh;
  const std::shared_ptr<quop::MqttTransport> mqt;
  const std::shared_ptr<quop::edgeapp::Lifecycle> appLifecycle;
  const std::shared_ptr<Configs> configs;
  const RouterOptions options_;
  std::shared_ptr<quop::BufferedStream> stream;  // set by StartRouter, before the routing task starts
  HttpPublisher httpClient;
  // The site-structure client; its notification router starts with the integration flow.
  const std::shared_ptr<quop::primequop::ApiClient> pqClient;
  const std::shared_ptr<HubTokenKeeper> tokens_;
  const std::shared_ptr<Outbox> outbox_;
  SiteUploadTask siteUploads_;
  AppCommands commands_;
  OutboxFeeder feeder_;
  BatchSender sender_;
  std::mutex stopMutex_;  // serialises Stop
  bool stopped_ = false;

  std::jthread routingTask_;
};

// A router on the transport, its queue "ch1" (capacity 5, the messages that are not
// data) registered; StartRouter adds the data consumer.
std::shared_ptr<FromQuopRouter> NewFromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options = {});

}  // namespace app
