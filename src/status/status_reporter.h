// StatusReporter: shows the service's status to the operator. It sends the status line
// to the service manager (STATUS=, shown by `systemctl status`) at start and whenever it
// changed, checked every `pushPeriod`, and logs it at info level every `logInterval`.
//
// Threads: its own task ("vz-status"), started by the constructor and stopped and
// joined by Stop or the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "src/status/service_status.h"

namespace app {

struct StatusReporterOptions {
  std::chrono::milliseconds pushPeriod{std::chrono::seconds(2)};
  std::chrono::milliseconds logInterval{std::chrono::minutes(15)};
  // Where the status line goes; Notifier::Status by default.
  std::function<void(std::string_view)> push;
};

class StatusReporter {
 public:
  StatusReporter(const ServiceStatus& status, StatusReporterOptions options);
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Stops and joins the task. Idempotent.
  void Stop();

 private:
  void run(const std::stop_token& stop);

  const ServiceStatus& status_;
  const StatusReporterOptions options_;
  std::jthread task_;
};

}  // namespace app
