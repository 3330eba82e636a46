// Connection: one client connection over TCP, optionally with TLS on top.
//
// Open resolves the host, tries each of its addresses in turn with a non-blocking connect
// (each with its share of the time left) and, for TLS, completes the handshake, all
// before the deadline. TLS checks the peer's
// certificate against the trusted roots and the host name (or IP address) it was opened
// with; OpenSSL is touched only when a TLS connection is opened, so a process that uses
// plain TCP alone never initialises it. Sends never raise SIGPIPE.
//
// Two ways to use it:
// - blocking callers with a deadline: ReadSome and WriteAll;
// - an event loop that polls Fd() for PollEvents() beside its own descriptors, and calls
//   TryRead when the descriptor is ready. TLS may already hold decrypted bytes that the
//   descriptor no longer shows (HasBuffered): read those before polling again.
// Every wait checks the cancel flag given to Open at least every 200 ms and ends with
// ErrorCode::Stopped when it is set; a passed deadline ends it with ErrorCode::TimedOut.
//
// Threads: one thread at a time per connection (the connection is not synchronised);
// it may move between threads. After a failed write the stream's state is unknown: close
// the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quop/errors.h"

namespace quop::net {

class TlsChannel;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct TlsOptions {
  std::string rootsFile{};  // PEM file of trusted roots; empty: the system's default roots
  std::string rootsPem{};   // trusted roots as PEM text, taken in place of rootsFile when given
  std::string certFile{};   // the client's certificate chain (PEM), optional
  std::string keyFile{};    // the client certificate's private key (PEM)
  std::string alpn{};       // the one application protocol to offer, optional
};

// What a non-waiting read found.
struct ReadOutcome {
  enum class Kind {
    Data,        // `size` bytes were read
    NothingYet,  // no data now: poll Fd() for PollEvents() and try again
    Closed,      // the peer closed the stream in order
  };
  Kind kind = Kind::NothingYet;
  std::size_t size = 0;
};

class Connection {
 public:
  // Connects to host:port (host: a name or an IP literal, IPv6 without brackets).
  [[nodiscard]] static Result<Connection> Open(std::string_view host, std::uint16_t port,
                                               const std::optional<TlsOptions>& tls, Deadline deadline,
                                               const std::atomic<bool>* cancel = nullptr);

  Connection();  // not connected
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  bool IsTls() const { return tls_ != nullptr; }
  int Fd() const { return fd_; }
  // "host:port" as given to Open.
  const std::string& Peer() const { return peer_; }

  // Reads what is there without waiting.
  [[nodiscard]] Result<ReadOutcome> TryRead(std::span<std::byte> into);
  // True when TLS holds received bytes that a read returns without the descriptor being
  // readable.
  bool HasBuffered() const;
  // The poll events to wait for before the next TryRead (POLLIN, or POLLOUT while TLS
  // must send before it can read on).
  short PollEvents() const;

  // Reads at least one byte, waiting until the deadline; 0 when the peer closed in order.
  [[nodiscard]] Result<std::size_t> ReadSome(std::span<std::byte> into, Deadline deadline);
  // Sends all of `bytes`, waiting for room until the deadline.
  [[nodiscard]] Status WriteAll(std::span<const std::byte> bytes, Deadline deadline);

  // Ends the connection (a TLS close notice is sent if it fits without waiting).
  void Close();

 private:
  Connection(int fd, std::string peer, const std::atomic<bool>* cancel);

  int fd_ = -1;
  std::string peer_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::unique_ptr<TlsChannel> tls_;
};

}  // namespace quop::net
