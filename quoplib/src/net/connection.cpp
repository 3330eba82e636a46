/*
 * Opens a TCP connection, adds a TLS session when asked, and moves bytes through whichever is in
 * place. Open resolves the host, connects a non-blocking socket and hands it to a Connection
 * before any TLS work, so later failures release it. Reads and writes try the operation first and
 * wait in waitForSocket only when it cannot go on. With TLS the channel does the socket I/O and
 * names the event to wait for. Close ends the session before the descriptor it uses.
 */
#include "net/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/resolver.h"
#include "net/socket_wait.h"
#include "net/tls_channel.h"

namespace quop::net {
namespace {

// "host:port", with brackets around an IPv6 address.
std::string hostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string numericAddress(const addrinfo& address) {
  char text[NI_MAXHOST] = {};
  // Formats without a reverse lookup. The text only serves error messages, so "?" does not stop
  // the address from being tried.
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return text;
}

// Connects one socket to `address`; the socket is returned non-blocking.
Result<int> connectTo(const addrinfo& address, const std::string& what, Deadline deadline,
                      const std::atomic<bool>* cancel) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return Fail(socketError(what, errno));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Status connected;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    // Both codes mean the attempt goes on in the background, so it is awaited and not started
    // again.
    if (errno != EINPROGRESS && errno != EINTR) {
      connected = Fail(socketError(what, errno));
    } else if (connected = waitForSocket(fd, POLLOUT, deadline, cancel, what); connected) {
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded or why it
      // failed.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) connected = Fail(socketError(what, error));
    }
  }
  if (!connected) {
    ::close(fd);
    return Fail(connected.error());
  }
  return fd;
}

}  // namespace

// Takes ownership of `fd`; `cancel` is kept as a bare pointer, so the flag must outlive the waits
// of this connection.
Connection::Connection(int fd, std::string peer, const std::atomic<bool>* cancel)
    : fd_(fd), peer_(std::move(peer)), cancel_(cancel) {}

// Defined here, like the destructor, because the header only declares TlsChannel and the
// unique_ptr needs the full type.
Connection::Connection() = default;

Connection::~Connection() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_(std::move(other.peer_)),
      cancel_(other.cancel_),
      tls_(std::move(other.tls_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    peer_ = std::move(other.peer_);
    cancel_ = other.cancel_;
    tls_ = std::move(other.tls_);
  }
  return *this;
}

Result<Connection> Connection::Open(std::string_view host, std::uint16_t port, const std::optional<TlsOptions>& tls,
                                    Deadline deadline, const std::atomic<bool>* cancel) {
  const std::string peer = hostPort(host, port);
  // Checked up front because an IP literal resolves without a look at the flag.
  if (cancel != nullptr && cancel->load()) return Fail("connect to " + peer + ": cancelled", ErrorCode::Stopped);

  const std::string name(host);
  auto addresses = resolveAddresses(name, port, deadline, cancel);
  if (!addresses) return Fail(addresses.error());

  // Addresses not yet tried, the current one included: at least 1 inside the loop, so the division
  // below never has a zero divisor.
  std::size_t left = 0;
  for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) ++left;
  Error lastError;
  for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next, --left) {
    const std::string numeric = numericAddress(*address);
    std::string what = "connect to " + hostPort(numeric, port);
    if (numeric != name) what += " (" + name + ")";
    // Each address gets its share of the time left, so that one that swallows the
    // connection attempt leaves time for the others.
    const auto now = Clock::now();
    // With 9 s left and three addresses, the first gets 3 s. If it fails at once, the second gets
    // about 9 / 2 = 4.5 s; the last gets whatever remains.
    const Deadline attemptDeadline =
        deadline <= now ? deadline : now + (deadline - now) / static_cast<Clock::rep>(left);
    auto fd = connectTo(*address, what, attemptDeadline, cancel);
    if (!fd) {
      // Cancel and the end of the whole time end the attempts; else the next address.
      if (fd.error().Code() == ErrorCode::Stopped || Clock::now() >= deadline) return Fail(fd.error());
      lastError = fd.error();
      continue;
    }
    // From here the object owns the descriptor, so each failing return below closes it.
    Connection connection(*fd, peer, cancel);
    if (!tls) return connection;

    // The certificate is checked against the host asked for, not the numeric address. A TLS
    // failure ends Open without trying the next address.
    auto channel = TlsChannel::Create(*fd, host, *tls, peer);
    if (!channel) return Fail(channel.error());
    connection.tls_ = std::move(*channel);
    for (;;) {
      auto done = connection.tls_->Handshake();
      if (!done) return Fail(done.error());
      if (*done) return connection;
      // The handshake may use the whole deadline, not just this address's share.
      if (auto ready = waitForSocket(*fd, connection.tls_->WaitEvents(), deadline, cancel, "tls handshake with " + peer);
          !ready) {
        return Fail(ready.error());
      }
    }
  }
  if (lastError.Text().empty()) return Fail(fmt::format("resolve {}: no address", name));
  return Fail(lastError);
}

Result<ReadOutcome> Connection::TryRead(std::span<std::byte> into) {
  if (fd_ < 0) return Fail("read: not connected");
  if (tls_) return tls_->Read(into);
  for (;;) {
    const ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
    if (got > 0) return ReadOutcome{ReadOutcome::Kind::Data, static_cast<std::size_t>(got)};
    if (got == 0) return ReadOutcome{ReadOutcome::Kind::Closed, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome{ReadOutcome::Kind::NothingYet, 0};
    if (errno != EINTR) return Fail(socketError("read from " + peer_, errno));
  }
}

bool Connection::HasBuffered() const { return tls_ && tls_->HasBuffered(); }

short Connection::PollEvents() const { return tls_ ? tls_->WaitEvents() : POLLIN; }

Result<std::size_t> Connection::ReadSome(std::span<std::byte> into, Deadline deadline) {
  // A zero-length recv returns 0, which would pass for an orderly close.
  if (into.empty()) return Fail("read from " + peer_ + ": no room to read into");
  for (;;) {
    // Reading before waiting also finds bytes TLS has already decrypted, which poll would not
    // report.
    auto outcome = TryRead(into);
    if (!outcome) return Fail(outcome.error());
    switch (outcome->kind) {
      case ReadOutcome::Kind::Data: return outcome->size;
      case ReadOutcome::Kind::Closed: return std::size_t{0};
      case ReadOutcome::Kind::NothingYet: break;
    }
    if (auto ready = waitForSocket(fd_, PollEvents(), deadline, cancel_, "read from " + peer_); !ready) {
      return Fail(ready.error());
    }
  }
}

Status Connection::WriteAll(std::span<const std::byte> bytes, Deadline deadline) {
  if (fd_ < 0) return Fail("write: not connected");
  while (!bytes.empty()) {
    std::size_t sent = 0;
    // TLS may have to read before it can go on writing, so the channel replaces this event.
    short waitEvents = POLLOUT;
    if (tls_) {
      auto taken = tls_->Write(bytes);
      if (!taken) return Fail(taken.error());
      sent = *taken;
      waitEvents = tls_->WaitEvents();
    } else {
      const ssize_t result = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (result >= 0) {
        sent = static_cast<std::size_t>(result);
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(socketError("write to " + peer_, errno));
      }
    }
    // Of 10 bytes, a send that takes 4 leaves 6, which are tried at once; only a send that takes
    // none leads to a wait, where deadline and cancel are checked.
    bytes = bytes.subspan(sent);
    if (sent == 0 && !bytes.empty()) {
      if (auto ready = waitForSocket(fd_, waitEvents, deadline, cancel_, "write to " + peer_); !ready) {
        return Fail(ready.error());
      }
    }
  }
  return {};
}

void Connection::Close() {
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  // The exchange to -1 makes a second Close, or the destructor after it, do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quop::net
