// Notifier: what the service tells the service manager that started it, as datagrams on
// the manager's notification socket (NOTIFY_SOCKET): readiness, the start of a clean
// stop, a one-line status and watchdog keep-alives.
//
// A process that no service manager started (NOTIFY_SOCKET unset) sends nothing: every
// call is then a no-op. Safe to call from any thread; each call is one datagram.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class Notifier {
 public:
  // True when the process was started with a notification socket to talk to.
  static bool Active();

  // READY=1: start-up is done and messaging is up.
  static void Ready();
  // STOPPING=1: a clean stop has begun.
  static void Stopping();
  // STATUS=<text>, shown by `systemctl status`; the text is sent as one line.
  static void Status(std::string_view text);
  // WATCHDOG=1: the service is alive.
  static void Watchdog();

  // The watchdog time-out the manager set for this process (WATCHDOG_USEC, checked
  // against WATCHDOG_PID), or none when no watchdog is asked for.
  static std::optional<std::chrono::microseconds> WatchdogTimeout();

  // `text` with every control character (line ends included) replaced by a blank, so
  // that it cannot end the STATUS assignment or add one of its own.
  static std::string OneLine(std::string_view text);
};

}  // namespace app
