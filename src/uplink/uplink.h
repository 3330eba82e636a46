// Uplink: everything that leaves the hub for the cloud endpoint. It owns the HTTP client,
// the hub token (its keeper: first fetch and renewal), the open batch's journal, the
// outbox with its feeder and sender, the site-structure client and the site upload task.
//
// The way out, one direction: the router's stream writes the open batch into the journal
// (WORKDIR/data/buffer) before the broker gets the acknowledgements, and puts each cut
// batch on its sink queue; the feeder moves it into the outbox (WORKDIR/data/outbox) and
// releases its journal segment; the sender posts it with the HTTP client once there is a
// hub token, and removes it once the endpoint took it. A site upload goes from
// RequestSiteUpdate to the site upload task, which fetches the site and posts it with the
// same HTTP client. Nothing here calls back into the router.
//
// Threads: the feeder ("vz-outbox"), the sender ("vz-sender"), the site upload task
// ("vz-site") and the token fetch ("vz-token") are owned here, the journal's sync task by
// the journal; the site client runs its own notification task. Collect is called by the
// router's start, Start, StartHubToken and Stop by the start-up thread (Stop also by the
// stop path), RequestSiteUpdate by the router's task; BatchesWaiting from any thread. The
// token keeper guards the token. Stop (and the destructor) cancels uploads in flight
// (their batches stay in the outbox), stops and joins every task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quop/batching/batch_journal.h"
#include "quop/batching/streams.h"
#include "quop/edgeapp/lifecycle.h"
#include "quop/quoptype/primequop/api_client.h"
#include "quop/transport/mqtt_transport.h"
#include "src/model/configs.h"
#include "src/uplink/batch_sender.h"
#include "src/uplink/http/http_publisher.h"
#include "src/uplink/hub_token.h"
#include "src/uplink/hub_token_keeper.h"
#include "src/uplink/outbox.h"
#include "src/uplink/outbox_feeder.h"
#include "src/uplink/site_upload_task.h"

namespace app {

// Waits of the uplink; the defaults are the product's.
struct UplinkOptions {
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
  // The first fetch of the hub token.
  HubTokenStartOptions tokenStart;
};

class Uplink {
 public:
  // Takes over the batches that an earlier process left in the outbox, and then those it
  // left unfinished in the journal, as batches of their own. Makes the transport write the
  // journal before it acknowledges messages: create the uplink before the transport
  // starts. Each token stored makes the lifecycle "RUNNING".
  Uplink(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
         std::shared_ptr<const Configs> configs, UplinkOptions options);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // Connects `stream` to the outbox (a sink queue of 20 batches) and to the journal. Once;
  // before the transport starts, so that nothing is cut before it has somewhere to go.
  void Collect(quop::BufferedStream& stream);

  // Starts the site client's change notifications and the sender, which posts what the
  // outbox holds, oldest first, once there is a hub token; empty batches are posted from
  // now on. Does nothing after Stop.
  void Start();

  // The bearer token of every later upload.
  void SetHubToken(std::string token);

  // Obtains the hub token in the background: the dev token of the configuration when the
  // broker connection (`brokerConnection`) came up, else the cloud bridge's, after a wait
  // for internet access; the first round of requests failing, or no broker with a dev
  // token, makes the connection state "DISCONNECTED". Then keeps asking until it answers.
  void StartHubToken(const quop::Status& brokerConnection);

  // Uploads the home's structure, tagged with the meter id, on the site upload task;
  // returns at once.
  void RequestSiteUpdate();

  // Number of batches waiting in the outbox.
  std::size_t BatchesWaiting() const { return outbox_->Waiting(); }

  // Uploads in flight are cancelled (their batches stay in the outbox), the batches on the
  // stream's sink queue go into the outbox, and every task is joined. Stop the router
  // first, so that the stream's last batch is among them. Idempotent.
  void Stop();

 private:
  void recoverUnfinishedBatches();

  const std::shared_ptr<const Configs> configs_;
  const std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle_;
  const UplinkOptions options_;
  HttpPublisher httpClient_;
  // The site-structure client; its notification router starts with the uplink.
  const std::shared_ptr<quop::primequop::ApiClient> pqClient_;
  const std::shared_ptr<HubTokenKeeper> tokens_;
  const std::shared_ptr<Outbox> outbox_;
  const std::shared_ptr<quop::BatchJournal> journal_;  // null when its folder is unusable
  SiteUploadTask siteUploads_;
  OutboxFeeder feeder_;
  BatchSender sender_;
  std::mutex stopMutex_;  // serialises Start and Stop
  bool stopped_ = false;
};

std::shared_ptr<Uplink> NewUplink(std::shared_ptr<quop::MqttTransport> transport,
                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                  std::shared_ptr<const Configs> configs, UplinkOptions options = {});

}  // namespace app
