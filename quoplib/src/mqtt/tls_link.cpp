// The TLS link. OpenSSL is touched only here, and only once a TLS connection is opened.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

#include "mqtt/link.h"

namespace quop::detail::mqtt {
namespace {

// Appends the oldest entry of OpenSSL's error queue for this thread, then empties the queue. A
// leftover entry would mislead the next SSL_get_error, which looks at that queue too.
std::string tlsError(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof(reason));
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

// Decides how OpenTlsLink names the broker. The buffer has the size of an IPv6 address, so it
// holds either result.
bool isIpAddress(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

Result<std::unique_ptr<SSL_CTX, ContextFree>> makeContext(const TlsSettings& tls) {
  std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(tlsError("tls: cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // For a client this makes the handshake itself fail when the broker's chain or name does not
  // verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write_ex report fewer bytes than it was given, which WriteAll handles;
  // the second mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A missing default location still counts as loaded; the lack of roots then shows only as a
  // failed verification in the handshake.
  const int loaded = tls.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                        : SSL_CTX_load_verify_locations(ctx.get(), tls.caFile.c_str(), nullptr);
  if (loaded != 1) {
    return Fail(tlsError("tls: cannot load the trusted roots"));
  }
  if (!tls.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certFile.c_str()) != 1) {
      return Fail(tlsError("tls: cannot load the client certificate"));
    }
    // The certificate has to be loaded first, because the check compares the key with it. A
    // certificate file therefore needs a key file as well.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return Fail(tlsError("tls: cannot load the client key"));
    }
  }
  if (!tls.alpn.empty()) {
    // ALPN wants each name preceded by its length in one byte: "mqtt" becomes the byte 4 and then
    // the four letters. A name can thus have at most 255 bytes.
    std::string wire(1, static_cast<char>(tls.alpn.size()));
    wire += tls.alpn;
    // Unlike the calls above, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Fail(tlsError("tls: cannot set the ALPN protocol"));
    }
  }
  return ctx;
}

class TlsLink final : public Link {
 public:
  TlsLink(int fd, std::unique_ptr<SSL_CTX, ContextFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : Link(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Drives the handshake to its end or the deadline.
  Status Handshake(Deadline deadline) {
    while (true) {
      const int rc = SSL_connect(ssl_.get());
      if (rc == 1) return {};
      const int error = SSL_get_error(ssl_.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The handshake both sends and receives, so the side to wait for can change with each
        // round. The deadline covers all rounds together.
        if (auto ready = waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !ready) {
          return Fail("tls handshake timed out", ErrorCode::TimedOut);
        }
        continue;
      }
      // Looked at before the general error, so that the message gives the certificate's problem
      // and not just a failed handshake.
      if (const long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
        ERR_clear_error();
        return Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
      return Fail(tlsError("tls handshake failed"));
    }
  }

  // A result of 0 means nothing can be read yet, not the end of the stream; a closed connection
  // comes back as an error.
  Result<std::size_t> ReadSome(char* into, std::size_t capacity) override {
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_.get(), into, capacity, &got);
    if (rc == 1) return got;
    const int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return std::size_t{0};
    if (error == SSL_ERROR_ZERO_RETURN) return Fail("connection closed by the broker");
    // The connection ended below TLS, without the closing alert that gives SSL_ERROR_ZERO_RETURN.
    // Both are reported alike.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      ERR_clear_error();
      return Fail("connection closed by the broker");
    }
    return Fail(tlsError("tls read failed"));
  }

  // Bytes already decrypted inside OpenSSL do not make the socket readable, so a caller that only
  // polls would leave them lying until more arrives.
  bool HasBuffered() const override { return SSL_pending(ssl_.get()) > 0; }

  Status WriteAll(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      std::size_t written = 0;
      const int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
      if (rc == 1) {
        // One call may take a single TLS record of at most 16384 bytes: 40000 bytes can go as
        // 16384, 16384 and 7232.
        bytes.remove_prefix(written);
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The view is unchanged here, as OpenSSL requires the same bytes again after an incomplete
        // write.
        if (auto ready = waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !ready) return ready;
        continue;
      }
      return Fail(tlsError("tls write failed"));
    }
    return {};
  }

 private:
  std::unique_ptr<SSL_CTX, ContextFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

Result<std::unique_ptr<Link>> OpenTlsLink(int fd, const std::string& host, const TlsSettings& tls,
                                          Deadline deadline) {
  auto ctx = makeContext(tls);
  if (!ctx) {
    ::close(fd);
    return Fail(ctx.error());
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  // SSL_set_fd does not make the SSL object the owner of the descriptor, so freeing it leaves fd
  // open and the failure paths up to the link's creation close it themselves.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    ::close(fd);
    return Fail(tlsError("tls: cannot create a connection"));
  }
  const bool ip = isIpAddress(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Set before the handshake, which checks the certificate against it. An address is compared with
  // the certificate's IP entries, a name with its host names; only a name is also sent as SNI,
  // which does not allow literal addresses.
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1 || (!ip && SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(host.c_str())) != 1)) {
    ::close(fd);
    return Fail(tlsError("tls: cannot set the broker's name"));
  }
  // The descriptor, the context and the SSL object are handed to the link here, so the failure
  // path below has no close of its own.
  auto link = std::make_unique<TlsLink>(fd, std::move(*ctx), std::move(ssl));
  if (auto shaken = link->Handshake(deadline); !shaken) return Fail(shaken.error());
  return std::unique_ptr<Link>(std::move(link));
}

}  // namespace quop::detail::mqtt
