/*
 * Binds readiness, status reporting and watchdog keep-alives to one object's lifetime, with the
 * destructor announcing the stop before it ends the reporter and the keeper.
 */
#include "src/systemd/supervision.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "src/systemd/notifier.h"
#include "src/systemd/watchdog.h"

namespace app {

ServiceSupervision::ServiceSupervision(StatusReporterOptions reporting) {
  Notifier::Ready();
  reporter_.emplace(ServiceStatus::Process(), std::move(reporting));
  if (const auto timeout = Notifier::WatchdogTimeout()) {
    spdlog::info("<main> Watchdog keep-alives every {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 4).count());
    Watchdog::Process().Start(*timeout);
  }
}

ServiceSupervision::~ServiceSupervision() {
  Stopping();
  reporter_.reset();
  Watchdog::Process().Stop();
}

void ServiceSupervision::Stopping() {
  // The exchange lets one call through, so the destructor adds no second STOPPING after an
  // explicit one.
  if (stopping_.exchange(true)) return;
  Notifier::Stopping();
}

}  // namespace app
