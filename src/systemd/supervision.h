// ServiceSupervision: the running service as the service manager sees it. Created once
// messaging is up, it says READY, keeps the status line current (StatusReporter) and,
// when the manager asks for a watchdog, starts the process's watchdog keeper. Stopping
// (or the destructor) says STOPPING at the start of a clean stop.
//
// Without a service manager (no NOTIFY_SOCKET) nothing is sent, and the status line is
// only logged. Threads: created, stopped and destroyed by the start-up task.
#pragma once

#include <atomic>
#include <optional>

#include "src/status/status_reporter.h"

namespace app {

class ServiceSupervision {
 public:
  explicit ServiceSupervision(StatusReporterOptions reporting = {});
  ~ServiceSupervision();
  ServiceSupervision(const ServiceSupervision&) = delete;
  ServiceSupervision& operator=(const ServiceSupervision&) = delete;

  // Says STOPPING once; later calls do nothing.
  void Stopping();

 private:
  std::atomic<bool> stopping_{false};
  std::optional<StatusReporter> reporter_;  // started after READY
};

}  // namespace app
