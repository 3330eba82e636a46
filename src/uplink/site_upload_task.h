// SiteUploadTask: runs the site-structure upload (see site_uploader.h) on a task of its
// own, so that the router answers the next command at once. Requests that come while an
// upload runs are merged into one more upload after it. Each upload takes the meter id and
// the endpoint that the configuration holds when it starts; a failed one is logged as
// "Can't send site-struct update . Err:<error>" and not retried. Like the batches, an
// upload waits until the token keeper holds a first hub token.
//
// Threads: Request may be called from any thread (the router's task calls it); the task
// is named "vz-site". Stop joins it (the owner cancels the post in flight first).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "quop/channel.h"
#include "quop/quoptype/primequop/api_client.h"
#include "src/model/configs.h"
#include "src/uplink/http/http_publisher.h"
#include "src/uplink/hub_token_keeper.h"

namespace app {

class SiteUploadTask {
 public:
  // `publisher` and `tokens` must outlive the task.
  SiteUploadTask(std::shared_ptr<quop::primequop::ApiClient> siteClient, std::shared_ptr<const Configs> configs,
                 const HttpPublisher& publisher, HubTokenKeeper& tokens);
  ~SiteUploadTask() { Stop(); }
  SiteUploadTask(const SiteUploadTask&) = delete;
  SiteUploadTask& operator=(const SiteUploadTask&) = delete;

  void Request();
  void Stop();

 private:
  void sendSiteUpdate();

  const std::shared_ptr<quop::primequop::ApiClient> siteClient_;
  const std::shared_ptr<const Configs> configs_;
  const HttpPublisher& publisher_;
  HubTokenKeeper& tokens_;
  quop::Channel<bool> requests_{1};
  std::atomic<bool> stopping_{false};
  std::jthread task_;
};

}  // namespace app
