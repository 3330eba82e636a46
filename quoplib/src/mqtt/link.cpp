/*
 * Opens TCP connections to a broker and moves bytes over them through a non-blocking socket.
 * OpenLink resolves the host, tries its addresses in turn through connectTo, and wraps the
 * connected descriptor in a plain link or hands it to the TLS layer. Waiting is done in poll,
 * which is restarted after a signal with the time left worked out afresh from one absolute
 * deadline.
 */
#include "mqtt/link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quop::detail::mqtt {
namespace {

int millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, so poll returns at once; a negative timeout would make it
  // wait without end.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

std::string errnoText() { return std::strerror(errno); }

// One non-blocking connection attempt to `address`; the socket on success.
Result<int> connectTo(const addrinfo& address, Deadline deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return Fail(errnoText());
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
    const std::string error = errnoText();
    ::close(fd);
    return Fail(error);
  }
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    ::close(fd);
    return Fail(ready == 0 ? "connect timed out" : errnoText(), ready == 0 ? ErrorCode::TimedOut : ErrorCode::Other);
  }
  int error = 0;
  socklen_t size = sizeof(error);
  // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded or, for
  // example, was refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    return Fail(std::strerror(error));
  }
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

class TcpLink final : public Link {
 public:
  explicit TcpLink(int fd) : Link(fd) {}
};

}  // namespace

// A link owns its descriptor from construction on, so nobody else may close it.
Link::~Link() { ::close(fd_); }

Status Link::waitFor(short events, Deadline deadline) const {
  pollfd p{fd_, events, 0};
  while (true) {
    const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    if (ready > 0) return {};
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fail("write timed out", ErrorCode::TimedOut);
    return Fail(errnoText());
  }
}

Result<std::size_t> Link::ReadSome(char* into, std::size_t capacity) {
  while (true) {
    // `capacity` must be above zero, because a result of 0 is taken as the peer's close.
    const ssize_t n = ::recv(fd_, into, capacity, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail("connection closed by the broker");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Fail(errnoText());
  }
}

Status Link::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. The
    // kernel may take only part: if 600 of 1000 bytes go out, the next turn sends the other 400.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = waitFor(POLLOUT, deadline); !ready) return ready;
      continue;
    }
    return Fail(errnoText());
  }
  return {};
}

Result<std::unique_ptr<Link>> OpenLink(const std::string& host, int port, const TlsSettings* tls, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
  }
  // This error stands if the list is empty; otherwise the last attempt's error is reported.
  Result<int> fd = Fail("no address for " + host);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = connectTo(*a, deadline);
    // A failed address leads to the next one only while time is left, since all attempts share the
    // deadline.
    if (fd || std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  if (!fd) return Fail(fd.error());
  if (tls != nullptr) return OpenTlsLink(*fd, host, *tls, deadline);
  return std::unique_ptr<Link>(new TcpLink(*fd));
}

}  // namespace quop::detail::mqtt
