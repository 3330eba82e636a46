// LoopbackSocket: a TCP socket bound to a loopback address at a port the system picks,
// for the tests' own scripted peers. Listening when asked; closed when it goes.
//
//   testsupport::LoopbackSocket listener(/*listening=*/true);
//   const int client = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
#pragma once

#include <cstdint>

namespace testsupport {

class LoopbackSocket {
 public:
  // Throws std::runtime_error when the socket cannot be bound (or cannot listen).
  explicit LoopbackSocket(bool listening, const char* address = "127.0.0.1");
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
