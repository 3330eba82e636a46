// SiteUploadTask: runs the site-structure upload on a task of its own, so that the router
// answers the next command at once. Requests that come while an upload runs are merged
// into one more upload after it.
//
// Threads: Request may be called from any thread; the task is named "vz-site". Stop
// joins it (the owner cancels the post in flight first).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "quop/channel.h"
#include "quop/errors.h"

namespace app {

class SiteUploadTask {
 public:
  using UploadFunc = std::function<quop::Status()>;

  explicit SiteUploadTask(UploadFunc upload);
  ~SiteUploadTask() { Stop(); }
  SiteUploadTask(const SiteUploadTask&) = delete;
  SiteUploadTask& operator=(const SiteUploadTask&) = delete;

  void Request();
  void Stop();

 private:
  const UploadFunc upload_;
  quop::Channel<bool> requests_{1};
  std::atomic<bool> stopping_{false};
  std::jthread task_;
};

}  // namespace app
