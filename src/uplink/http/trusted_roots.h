// TrustedRoots: the certificates HTTPS servers are verified against, gathered once and
// shared by every connection of the process.
//
// SSL_CERT_FILE names a bundle, which is parsed once, at the first connection. Without
// it, SSL_CERT_DIR or else the system's hashed certificate directory is searched during
// each verification for the one root it needs, so no bundle is held in memory at all.
// When no source could be loaded (SSL_CERT_FILE cannot be read, SSL_CERT_DIR or the
// system's directory names no existing folder), a warning says so:
// "HTTPS: no trusted root certificates could be loaded".
//
// Threads: ApplyTo may run on several threads at once.
#pragma once

#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace app::http {

class TrustedRoots {
 public:
  TrustedRoots() = default;
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Makes `context` verify against the shared roots; false when they cannot be gathered
  // (the handshake then fails for want of a trusted root).
  bool ApplyTo(SSL_CTX* context);

 private:
  std::once_flag gathered_;
  X509_STORE* store_ = nullptr;
};

}  // namespace app::http
