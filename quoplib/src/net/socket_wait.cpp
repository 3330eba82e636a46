/*
 * Waits for one socket with poll, cutting the time left into slices so that the cancel flag is
 * looked at between them, and builds the error texts for socket failures. Cancel is checked before
 * the deadline, so it wins when both apply.
 */
#include "net/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace quop::net {
namespace {

constexpr std::chrono::milliseconds kCancelCheckEvery{200};

std::string withSuffix(std::string_view what, std::string_view suffix) {
  std::string text(what);
  text += ": ";
  text += suffix;
  return text;
}

}  // namespace

Error socketError(std::string_view what, int error) {
  return Error(withSuffix(what, std::generic_category().message(error)));
}

Status waitForSocket(int fd, short events, Deadline deadline, const std::atomic<bool>* cancel,
                     std::string_view what) {
  // With 450 ms left and no event, the slices are about 200, 200 and 50 ms.
  for (;;) {
    if (cancel != nullptr && cancel->load()) return Fail(withSuffix(what, "cancelled"), ErrorCode::Stopped);
    const auto now = Clock::now();
    if (now >= deadline) return Fail(withSuffix(what, "timed out"), ErrorCode::TimedOut);
    // Rounded up, so that the wait never ends before the deadline and then spins.
    const auto slice =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kCancelCheckEvery);
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
    if (ready > 0) return {};
    // An interrupted poll goes round again, which recomputes the time left instead of restarting
    // the full slice.
    if (ready < 0 && errno != EINTR) return Fail(socketError(withSuffix(what, "poll"), errno));
  }
}

}  // namespace quop::net
