/*
 * Runs a TLS client session over a non-blocking socket that the caller owns. Create builds a
 * context and a session, ties them to the descriptor through a small custom BIO and sets the name
 * to verify, without any network traffic. Handshake must then be repeated until it returns true.
 * Handshake, Read and Write share one pattern: clear old error state, call OpenSSL, and let
 * retryOrFail sort the result into a wait, recorded in waitEvents_, or a failure with a readable
 * reason.
 */
#include "net/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quop::net {
namespace {

SSL_CTX* asCtx(void* ctx) { return static_cast<SSL_CTX*>(ctx); }
SSL* asSsl(void* ssl) { return static_cast<SSL*>(ssl); }

// The socket layer under the TLS session: plain send and recv on the descriptor, with
// MSG_NOSIGNAL so that a peer that went away gives an error instead of SIGPIPE.
int socketFd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size) {
  // A stale retry flag would make OpenSSL report a real send error as a wish to wait.
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(socketFd(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t got;
  do {
    got = ::recv(socketFd(bio), data, static_cast<std::size_t>(size), 0);
  } while (got < 0 && errno == EINTR);
  // The retry flag is what turns a plain -1 into SSL_ERROR_WANT_READ, and so into a wait rather
  // than a failure.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

// Writes go straight to the socket, so a flush has nothing to do but must report success: the
// handshake flushes its output and does not advance on 0. Other commands answer 0.
long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Built once on first use, under the language's thread-safe static initialisation, then shared by
// every channel and kept for the life of the process. A failed creation leaves null, which Create
// tests.
const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quop socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, bioWrite);
      BIO_meth_set_read(made, bioRead);
      BIO_meth_set_ctrl(made, bioCtrl);
    }
    return made;
  }();
  return method;
}

// The reason of the oldest queued OpenSSL error (the queue is emptied), else `fallback`.
std::string takeErrorReason(std::string_view fallback) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    if (reason.empty()) {
      // Some codes have no text of their own; the number is shown for those.
      const char* text = ERR_reason_error_string(code);
      reason = text != nullptr ? text : fmt::format("error {:#x}", code);
    }
  }
  return reason.empty() ? std::string(fallback) : reason;
}

bool isIpLiteral(std::string_view host) {
  const std::string text(host);
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Adds every certificate of the PEM text; false when it holds none or a broken one.
bool addRoots(X509_STORE* store, const std::string& pem) {
  // The BIO reads the string in place without copying it, so `pem` must stay unchanged until
  // BIO_free.
  BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (text == nullptr) return false;
  int added = 0;
  bool broken = false;
  while (X509* cert = PEM_read_bio_X509(text, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is freed here whether or not it was
    // added.
    broken = broken || X509_STORE_add_cert(store, cert) != 1;
    X509_free(cert);
    ++added;
  }
  BIO_free(text);
  // The read that ends the loop leaves "no start line" queued when the text is used up.
  if (const unsigned long last = ERR_peek_last_error();
      added > 0 && ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  }
  return added > 0 && !broken;
}

// On success the caller owns the context; every failure after its creation goes through `fail`,
// which frees it. Roots come from the PEM text if given, else from the file, else from the system.
Result<SSL_CTX*> newContext(const TlsOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail("tls: " + takeErrorReason("cannot create a context"));
  auto fail = [ctx](std::string what) {
    SSL_CTX_free(ctx);
    return Fail(fmt::format("tls: {}: {}", what, takeErrorReason("failed")));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes the handshake fail when the peer's certificate does not verify; without it a client
  // would carry on regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without a close notice ends the stream like one that sends it;
  // message framing above TLS tells a cut-off message apart.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a call return after one record: of 20,000 bytes the first may take 16,384,
  // and Connection::WriteAll then offers the other 3,616. The second mode lets a retry pass the
  // same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!options.rootsPem.empty()) {
    if (!addRoots(SSL_CTX_get_cert_store(ctx), options.rootsPem)) return fail("cannot load the trusted roots");
  } else if (options.rootsFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("cannot load the system's trusted roots");
  } else if (SSL_CTX_load_verify_locations(ctx, options.rootsFile.c_str(), nullptr) != 1) {
    return fail("cannot load the trusted roots " + options.rootsFile);
  }
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1) {
      return fail("cannot load the client certificate " + options.certFile);
    }
    // Without a key file, the key is expected in the same PEM file as the certificate.
    const std::string& keyFile = options.keyFile.empty() ? options.certFile : options.keyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("cannot load the client key " + keyFile);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("the client key does not match its certificate");
  }
  return ctx;
}

}  // namespace

// The descriptor is only borrowed: the BIO has no destroy step, so freeing the channel does not
// close it. Connection does that.
Result<std::unique_ptr<TlsChannel>> TlsChannel::Create(int fd, std::string_view host, const TlsOptions& options,
                                                        std::string peer) {
  // The error queue belongs to the thread, and takeErrorReason reports its oldest entry, so
  // leftovers would be blamed for a failure here.
  ERR_clear_error();
  auto ctx = newContext(options);
  if (!ctx) return Fail(ctx.error());
  SSL* ssl = SSL_new(*ctx);
  // The channel owns both from here on; its destructor frees them.
  std::unique_ptr<TlsChannel> channel(new TlsChannel(*ctx, ssl, std::move(peer)));
  if (ssl == nullptr) return Fail("tls: " + takeErrorReason("cannot create a session"));

  BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return Fail("tls: " + takeErrorReason("cannot create the socket layer"));
  // The descriptor number itself is stored in the data pointer, so there is nothing to allocate or
  // free; socketFd converts it back.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // The session takes over the one reference to the BIO for both directions, so it must not be
  // freed separately.
  SSL_set_bio(ssl, bio, bio);

  const std::string name(host);
  bool named;
  // An IP address is matched against the certificate's IP entries and gets no SNI, which carries
  // only DNS names.
  if (isIpLiteral(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    // The server name (SNI); SSL_set_tlsext_host_name is this call behind a C cast.
    named = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str())) == 1 &&
            SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!named) return Fail(fmt::format("tls: cannot check the certificate for \"{}\"", name));

  if (!options.alpn.empty()) {
    // The length goes into a single byte: "mqtt" becomes 4 followed by its four letters, five
    // bytes in all.
    if (options.alpn.size() > 255) return Fail("tls: the application protocol name is too long");
    std::vector<unsigned char> wire;
    wire.push_back(static_cast<unsigned char>(options.alpn.size()));
    wire.insert(wire.end(), options.alpn.begin(), options.alpn.end());
    // Unlike most of OpenSSL, 0 is success here.
    if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      return Fail("tls: " + takeErrorReason("cannot offer the application protocol"));
    }
  }
  SSL_set_connect_state(ssl);
  return channel;
}

// Freeing the session also frees its BIO. Both calls accept null, which covers a channel whose
// session could not be created.
TlsChannel::~TlsChannel() {
  SSL_free(asSsl(ssl_));
  SSL_CTX_free(asCtx(ctx_));
}

// Returns true when the operation should be repeated after waiting for waitEvents_, and a failure
// otherwise; it never returns false. Call it right after the failed operation, while errno and the
// error queue still describe it.
Result<bool> TlsChannel::retryOrFail(int result, std::string_view what) {
  SSL* ssl = asSsl(ssl_);
  // Saved first, since the OpenSSL calls that follow may change errno.
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      waitEvents_ = POLLIN;
      return true;
    case SSL_ERROR_WANT_WRITE:
      waitEvents_ = POLLOUT;
      return true;
    case SSL_ERROR_ZERO_RETURN:
      return Fail(fmt::format("{} {}: connection closed by the peer", what, peer_));
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        // Still 0, as the callers set it before the operation, means that the stream ended without
        // any socket error.
        if (savedErrno == 0) return Fail(fmt::format("{} {}: connection closed by the peer", what, peer_));
        return Fail(fmt::format("{} {}: {}", what, peer_, std::generic_category().message(savedErrno)));
      }
      break;
    default:
      break;
  }
  std::string reason = takeErrorReason("failed");
  // A rejected certificate gives only a general handshake error in the queue; the verify result
  // adds the cause.
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  return Fail(fmt::format("{} {}: {}", what, peer_, reason));
}

// False means not finished yet: wait for WaitEvents() and call again.
Result<bool> TlsChannel::Handshake() {
  // SSL_get_error also looks at the thread's error queue, so an old entry could turn a simple
  // retry into a failure. Read and Write clear it for the same reason.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(asSsl(ssl_));
  if (result == 1) return true;
  auto retry = retryOrFail(result, "tls handshake with");
  if (!retry) return Fail(retry.error());
  return false;
}

Result<ReadOutcome> TlsChannel::Read(std::span<std::byte> into) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(asSsl(ssl_), into.data(), into.size(), &got);
  if (result == 1) return ReadOutcome{ReadOutcome::Kind::Data, got};
  // Tested before retryOrFail, which would turn this orderly end into an error.
  if (SSL_get_error(asSsl(ssl_), result) == SSL_ERROR_ZERO_RETURN) return ReadOutcome{ReadOutcome::Kind::Closed, 0};
  auto retry = retryOrFail(result, "read from");
  if (!retry) return Fail(retry.error());
  return ReadOutcome{ReadOutcome::Kind::NothingYet, 0};
}

// Returns how many bytes were taken, possibly fewer than given. 0 means that nothing was taken
// yet: wait for WaitEvents(), then offer the same bytes again, as OpenSSL requires of a repeated
// write.
Result<std::size_t> TlsChannel::Write(std::span<const std::byte> bytes) {
  ERR_clear_error();
  errno = 0;
  std::size_t sent = 0;
  const int result = SSL_write_ex(asSsl(ssl_), bytes.data(), bytes.size(), &sent);
  if (result == 1) return sent;
  auto retry = retryOrFail(result, "write to");
  if (!retry) return Fail(retry.error());
  return std::size_t{0};
}

// Decrypted bytes only: a record still incomplete is not readable until the rest arrives,
// which the descriptor shows.
bool TlsChannel::HasBuffered() const { return SSL_pending(asSsl(ssl_)) > 0; }

// Must run while the descriptor is still open, because the close notice goes out through it. The
// result is ignored and the peer's own notice is not awaited, so closing does not block.
void TlsChannel::Shutdown() {
  ERR_clear_error();
  // Before the handshake is complete SSL_shutdown would only fail, so it is skipped.
  if (SSL_is_init_finished(asSsl(ssl_))) (void)SSL_shutdown(asSsl(ssl_));
  ERR_clear_error();
}

}  // namespace quop::net
