// TlsChannel: the TLS client side of one connected socket. It owns the OpenSSL context and
// session (OpenSSL initialises itself on the first one made) and never waits: an operation
// that cannot go on says which socket events to wait for (WaitEvents) before retrying it.
#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "quop/errors.h"

namespace quop::net {

class TlsChannel {
 public:
  // A client for the connected socket `fd` (not owned) that will check the peer's
  // certificate for `host` (a name, or an IP literal). `peer` names the peer in errors.
  [[nodiscard]] static Result<std::unique_ptr<TlsChannel>> Create(int fd, std::string_view host,
                                                                  const TlsOptions& options, std::string peer);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Advances the handshake: true when it is complete, false to wait for WaitEvents().
  [[nodiscard]] Result<bool> Handshake();
  [[nodiscard]] Result<ReadOutcome> Read(std::span<std::byte> into);
  // The bytes taken (0: wait for WaitEvents() and offer the same bytes again).
  [[nodiscard]] Result<std::size_t> Write(std::span<const std::byte> bytes);
  bool HasBuffered() const;
  short WaitEvents() const { return waitEvents_; }
  // Sends the close notice if the socket takes it at once.
  void Shutdown();

 private:
  TlsChannel(void* ctx, void* ssl, std::string peer) : ctx_(ctx), ssl_(ssl), peer_(std::move(peer)) {}
  // Classifies the result of an SSL call: true to wait for waitEvents_, else the error.
  [[nodiscard]] Result<bool> retryOrFail(int result, std::string_view what);

  void* ctx_;  // SSL_CTX
  void* ssl_;  // SSL
  std::string peer_;
  short waitEvents_ = POLLIN;
};

}  // namespace quop::net
