#include "src/uplink/site_upload_task.h"

#include <pthread.h>

#include <exception>

#include <spdlog/spdlog.h>

namespace app {

SiteUploadTask::SiteUploadTask(UploadFunc upload) : upload_(std::move(upload)) {}

void SiteUploadTask::Request() {
  if (!task_.joinable()) {
    task_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "vz-site");
      while (requests_.receive()) {
        if (stopping_) break;
        try {
          if (auto uploaded = upload_(); !uploaded) {
            spdlog::error("Can't send site-struct update . Err:{}", uploaded.error().Text());
          }
        } catch (const std::exception& e) {
          spdlog::error("<router> Site upload CRASHED with error :{}", e.what());
        }
      }
    });
  }
  (void)requests_.try_send(true);  // one waiting request covers every later one
}

void SiteUploadTask::Stop() {
  stopping_ = true;
  requests_.close();
  if (task_.joinable()) task_.join();
}

}  // namespace app
