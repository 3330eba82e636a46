// Certificates made at test time, and a broker with a TLS listener that requires a
// client certificate.
//
// TestCertificates runs the `openssl` command in a temporary directory of its own: a test
// CA, a broker certificate signed by it (for 127.0.0.1 and localhost), a client
// certificate signed by it, and an unrelated second CA that signed nothing the broker
// uses. Keys are EC P-256 (quick to make); everything is valid for two days.
//
// TlsBroker runs a MosquittoBroker whose listener speaks TLS only and accepts a client
// only with a certificate signed by the test CA.
//
//   testsupport::TlsBroker tls;               // throws if openssl or the broker fails
//   std::string dir = tls.certs.MakeClientDir(true);  // root-ca-1.pem, client.pem, client.key
//   // connect to tls.Uri() ("ssl://127.0.0.1:PORT") with the files of `dir`
#pragma once

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "tests/support/mosquitto_fixture.h"

namespace testsupport {

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string CaCert() const { return dir_ + "/ca.pem"; }
  std::string ServerCert() const { return dir_ + "/server.pem"; }
  std::string ServerKey() const { return dir_ + "/server.key"; }
  std::string ClientCert() const { return dir_ + "/client.pem"; }
  std::string ClientKey() const { return dir_ + "/client.key"; }
  std::string OtherCaCert() const { return dir_ + "/other-ca.pem"; }

  // A new directory below Dir() laid out as a client's certificate directory:
  // "root-ca-1.pem" (the test CA when `trustTestCa`, else the unrelated CA),
  // "client.pem" and "client.key". Returns its path.
  std::string MakeClientDir(bool trustTestCa) const;

 private:
  void openssl(const std::vector<std::string>& args) const;
  void makeCa(const std::string& name, const std::string& subject) const;
  void makeSigned(const std::string& name, const std::string& subject, const std::string& extensions) const;

  std::string dir_;
};

// A TLS server on a free loopback port (the test CA's server certificate) that accepts
// one connection at a time, records the application protocols (ALPN) the client offers
// in its handshake and closes the connection. It speaks no MQTT.
class AlpnProbeServer {
 public:
  explicit AlpnProbeServer(const TestCertificates& certs);
  ~AlpnProbeServer();
  AlpnProbeServer(const AlpnProbeServer&) = delete;
  AlpnProbeServer& operator=(const AlpnProbeServer&) = delete;

  std::string Uri() const { return "ssl://127.0.0.1:" + std::to_string(listener_.Port()); }
  // The protocol lists offered so far, one per handshake that got that far.
  std::vector<std::vector<std::string>> Offered() const;

 private:
  void serve(std::stop_token stop);

  LoopbackSocket listener_{/*listening=*/true};
  void* ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mutex_;  // guards offered_
  std::vector<std::vector<std::string>> offered_;
  std::jthread thread_;
};

class TlsBroker {
 public:
  TlsBroker();
  // "ssl://127.0.0.1:PORT"
  std::string Uri() const { return "ssl://127.0.0.1:" + std::to_string(broker.Port()); }

  TestCertificates certs;
  MosquittoBroker broker;
};

}  // namespace testsupport
