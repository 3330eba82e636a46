// Link: the byte stream under an MQTT session, plain TCP or TLS, for an event loop. The
// socket never blocks: reads take what has arrived, writes wait for room until their
// deadline. One thread uses a link at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quop/errors.h"

namespace quop::detail::mqtt {

using Deadline = std::chrono::steady_clock::time_point;

struct TlsSettings {
  std::string caFile;    // trusted roots (PEM), empty: the system's
  std::string certFile;  // client certificate (PEM), empty: none
  std::string keyFile;   // its private key (PEM), empty: none
  std::string alpn;      // protocol offered, empty: none
};

class Link {
 public:
  virtual ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int Fd() const { return fd_; }
  // The bytes read into `into`, 0 when nothing waits. Errors: the peer closed the
  // connection, or the socket or TLS failed.
  [[nodiscard]] virtual Result<std::size_t> ReadSome(char* into, std::size_t capacity);
  // Whether bytes already read from the socket wait to be taken (TLS records).
  virtual bool HasBuffered() const { return false; }
  [[nodiscard]] virtual Status WriteAll(std::string_view bytes, Deadline deadline);

 protected:
  explicit Link(int fd) : fd_(fd) {}
  // Waits until the socket can be read (`events` POLLIN) or written (POLLOUT).
  [[nodiscard]] Status waitFor(short events, Deadline deadline) const;

 private:
  int fd_;
};

// Connects to host:port, with TLS when `tls` is set (the broker's certificate and name
// are verified), all before `deadline`.
[[nodiscard]] Result<std::unique_ptr<Link>> OpenLink(const std::string& host, int port, const TlsSettings* tls,
                                                     Deadline deadline);

// The TLS layer over a connected socket; the link owns `fd` from the call on.
[[nodiscard]] Result<std::unique_ptr<Link>> OpenTlsLink(int fd, const std::string& host, const TlsSettings& tls,
                                                        Deadline deadline);

}  // namespace quop::detail::mqtt
