/*
 * Speaks the service manager's notification protocol directly over a Unix datagram socket. The
 * public calls format one assignment each and pass it to send, which reads the socket's address
 * from the environment and opens a fresh socket every time, so no state is kept between calls.
 */
#include "src/systemd/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quop/utils/ascii_text.h"

namespace app {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

// One datagram to the manager's socket: a path, or an abstract name when it starts
// with '@'. Failures are not reported: the manager is an observer, not a dependency.
void send(const std::string& state) {
  const std::string_view path = env("NOTIFY_SOCKET");
  if (path.empty() || (path.front() != '/' && path.front() != '@')) return;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is accepted without a terminator, because the explicit
  // length below marks its end.
  if (path.size() > sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name begins with a zero byte and all bytes within the length count: "@vz" is sent
  // as a zero byte plus "vz", with length offset + 3.
  if (path.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

template <typename Number>
bool parseWhole(std::string_view text, Number& value) {
  // The whole text must be the number: "30000000" parses, while "30s" stops early and is refused,
  // as are empty and overflowing texts.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool Notifier::Active() { return !env("NOTIFY_SOCKET").empty(); }

void Notifier::Ready() { send("READY=1"); }

void Notifier::Stopping() { send("STOPPING=1"); }

void Notifier::Status(std::string_view text) { send("STATUS=" + OneLine(text)); }

void Notifier::Watchdog() { send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> Notifier::WatchdogTimeout() {
  std::uint64_t usec = 0;
  if (!parseWhole(env("WATCHDOG_USEC"), usec) || usec == 0) return std::nullopt;
  const std::string_view pid = env("WATCHDOG_PID");
  // The variables can be inherited by a child process; a pid naming another process means the
  // watchdog is not meant for this one. Without a pid the time-out applies.
  if (!pid.empty()) {
    pid_t owner = 0;
    if (!parseWhole(pid, owner) || owner != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(usec);
}

// Newlines separate assignments in the protocol, so a raw one would end the status early.
// Replacement is one for one and keeps the length.
std::string Notifier::OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (quop::IsControl(c)) c = ' ';
  }
  return line;
}

}  // namespace app
