/*
 * Binds a TCP socket to a port the kernel picks and keeps its descriptor and port number until
 * destruction.
 */
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

LoopbackSocket::LoopbackSocket(bool listening, const char* address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  socklen_t length = sizeof addr;
  // The port in addr is 0 for bind, which asks for a free one; getsockname then writes the real
  // one into addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      (listening && ::listen(fd_, 8) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // The destructor does not run after a throwing constructor, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

}  // namespace testsupport
