#include "src/systemd/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace app {
namespace {

void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

bool Notifier::Active() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void Notifier::Ready() { send("READY=1"); }

void Notifier::Stopping() { send("STOPPING=1"); }

void Notifier::Status(std::string_view text) { send("STATUS=" + OneLine(text)); }

void Notifier::Watchdog() { send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> Notifier::WatchdogTimeout() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

std::string Notifier::OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace app
