/*
 * Builds a small certificate hierarchy with the openssl command and offers two TLS servers that
 * use it: a broker, and a probe that notes which ALPN protocols clients offer. The certificate
 * files live in the TestCertificates directory and vanish with that object, so it must outlive
 * whatever still reads them. The probe handles its connections on a thread of its own and shares
 * only the recorded lists with the test, under a mutex.
 */
#include "tests/support/tls_fixture.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

std::string makeTempDir() {
  std::string path = (std::filesystem::temp_directory_path() / "vz-certs-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  return path;
}

// The -nodes option leaves the key unencrypted, so neither openssl nor a server asks for a
// passphrase.
const std::vector<std::string> kNewEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificates::TestCertificates() : dir_(makeTempDir()) {
  // The CA has to exist before makeSigned runs, which signs with its key.
  makeCa("ca", "/CN=veltrun test CA");
  makeCa("other-ca", "/CN=unrelated test CA");
  makeSigned("server", "/CN=localhost",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  makeSigned("client", "/CN=veltrun test client",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=clientAuth\n");
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Output goes to one log in the certificate directory, and its text becomes part of the exception
// when the command fails.
void TestCertificates::openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/openssl.log";
  if (RunToCompletion(argv, log) != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed:\n" + ReadTextFile(log));
  }
}

void TestCertificates::makeCa(const std::string& name, const std::string& subject) const {
  // With -x509 the request becomes a self-signed certificate at once, so a CA needs no signing
  // step.
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewEcKey.begin(), kNewEcKey.end());
  args.insert(args.end(), {"-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days", "2",
                           "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
}

// Works in two steps: a new key with a signing request, then a certificate signed by the test CA.
// The extensions are supplied at the signing step from a file.
void TestCertificates::makeSigned(const std::string& name, const std::string& subject,
                                  const std::string& extensions) const {
  // Shared by all objects in the process, so no two certificates made here carry the same serial
  // number.
  static std::atomic<int> serial{1000};
  const std::string base = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base + ".ext", std::ios::trunc) << extensions;
  std::vector<std::string> req{"req"};
  req.insert(req.end(), kNewEcKey.begin(), kNewEcKey.end());
  req.insert(req.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  openssl(req);
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", CaCert(), "-CAkey", dir_ + "/ca.key", "-set_serial",
           std::to_string(serial++), "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

std::string TestCertificates::MakeClientDir(bool trustTestCa) const {
  // The counter gives each call a fresh directory, as copy_file fails when its target already
  // exists.
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = std::filesystem::path(dir_) / ("client-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  // Only the trusted root differs. The client certificate is signed by the test CA either way, so
  // with the unrelated CA it is the client's check of the server that fails.
  std::filesystem::copy_file(trustTestCa ? CaCert() : OtherCaCert(), dir / "root-ca-1.pem");
  std::filesystem::copy_file(ClientCert(), dir / "client.pem");
  std::filesystem::copy_file(ClientKey(), dir / "client.key");
  return dir.string();
}

AlpnProbeServer::AlpnProbeServer(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certs.ServerCert().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.ServerKey().c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("ALPN probe: cannot load the server certificate");
  }
  // Records the offered list; selecting nothing lets the handshake go on without ALPN.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void* arg) {
        // The list is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" inlen is 12: i = 0
        // gives "h2", i = 3 gives "http/1.1", and i = 12 ends the loop. An entry that would run
        // past the end is dropped. OpenSSL calls this only when the client sends ALPN, so other
        // handshakes add no list.
        std::vector<std::string> protocols;
        for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
          protocols.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
        }
        auto* self = static_cast<AlpnProbeServer*>(arg);
        std::lock_guard lock(self->mutex_);
        self->offered_.push_back(std::move(protocols));
        return SSL_TLSEXT_ERR_NOACK;
      },
      this);
  ctx_ = ctx;
  // Started last, since serve uses the context stored just above.
  thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

AlpnProbeServer::~AlpnProbeServer() {
  thread_.request_stop();
  // The thread must be finished before the context it makes sessions from is freed.
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::vector<std::string>> AlpnProbeServer::Offered() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

void AlpnProbeServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd pfd{listener_.Fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{2, 0};  // a handshake that stalls does not hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_)); ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      // The result is not needed: the callback records the offer while the client's hello is
      // processed, even if the handshake fails later.
      SSL_accept(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
}

// The members' order matters: certs is built before the broker, whose configuration names its
// files, and is destroyed after it.
TlsBroker::TlsBroker()
    : broker(MosquittoOptions{.listenerConfig = "cafile " + certs.CaCert() + "\ncertfile " + certs.ServerCert() +
                                                "\nkeyfile " + certs.ServerKey() +
                                                "\nrequire_certificate true\ntls_version tlsv1.2\n"}) {
  broker.Start();
}

}  // namespace testsupport
