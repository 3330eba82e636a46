/*
 * Runs site uploads one at a time on a worker thread that the first request starts. A request
 * becomes an item on a one-place channel; the worker takes it, waits for a hub token and uploads,
 * and a failure is logged without ending the loop.
 */
#include "src/uplink/site_upload_task.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/uplink/site_uploader.h"

namespace app {

SiteUploadTask::SiteUploadTask(std::shared_ptr<quop::primequop::ApiClient> siteClient,
                               std::shared_ptr<const Configs> configs, const HttpPublisher& publisher,
                               HubTokenKeeper& tokens)
    : siteClient_(std::move(siteClient)), configs_(std::move(configs)), publisher_(publisher), tokens_(tokens) {}

void SiteUploadTask::Request() {
  if (!task_.joinable()) {
    task_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "vz-site");
      while (requests_.receive()) {
        // Generation 0 stands for no token yet. The wait is cut into slices of five seconds, with
        // the stop checked between them.
        while (!stop.stop_requested() && tokens_.Generation() == 0) {
          (void)tokens_.WaitForNewer(0, std::chrono::seconds(5), stop);
        }
        if (stopping_ || stop.stop_requested()) break;
        try {
          sendSiteUpdate();
        } catch (const std::exception& e) {
          spdlog::error("<uplink> Site upload CRASHED with error :{}", e.what());
        }
      }
    });
  }
  (void)requests_.try_send(true);  // one waiting request covers every later one
}

void SiteUploadTask::sendSiteUpdate() {
  if (auto uploaded = UploadSiteStructure(*siteClient_, configs_->MeterId, publisher_, configs_->ZeziReUrl, tokens_);
      !uploaded) {
    spdlog::error("Can't send site-struct update . Err:{}", uploaded.error().Text());
  }
}

void SiteUploadTask::Stop() {
  // Set before the channel closes, so that a worker which still receives a queued request sees it
  // and leaves without a new upload.
  stopping_ = true;
  requests_.close();
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

}  // namespace app
