/*
 * Binds a datagram socket under a filesystem path or an abstract name, hands out what arrives on
 * it, and swaps an environment variable for the length of a scope. The constructor does all the
 * socket setup, so receiving only polls and reads one descriptor, which the destructor closes.
 * ReceiveContaining repeats Receive against a single deadline.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

NotifySocket::NotifySocket(Name name) {
  // The process id keeps parallel test processes apart and the counter the sockets of one process,
  // as no private directory surrounds an abstract name.
  static std::atomic<int> abstractNames{0};
  path_ = name == Name::Path ? std::string(dir_ / "notify.sock")
                             : "@vz-notify-" + std::to_string(::getpid()) + "-" + std::to_string(abstractNames++);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  if (name == Name::Abstract) address.sun_path[0] = '\0';
  // An abstract name is exactly the bytes counted, so a trailing NUL would become part of it:
  // "@ab" counts 3 bytes, the path "/ab" 4.
  const std::size_t nameBytes = path_.size() + (name == Name::Path ? 1 : 0);  // a path ends in its NUL
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameBytes);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  // An empty datagram gives an empty string, not none; one longer than the buffer is cut to 4096
  // bytes.
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::optional<std::string> NotifySocket::ReceiveContaining(const std::string& text, std::chrono::milliseconds timeout,
                                                           std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = Receive(left);
    if (!message) return std::nullopt;
    if (seen != nullptr) *seen += *message + "\n";
    if (message->find(text) != std::string::npos) return message;
  }
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // An unset variable leaves previous_ empty, which the destructor tells apart from one set to "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testsupport
