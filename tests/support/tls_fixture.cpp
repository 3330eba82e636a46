#include "tests/support/tls_fixture.h"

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

const std::vector<std::string> kNewEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificates::TestCertificates() : dir_(makeTempDir()) {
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

void TestCertificates::openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/openssl.log";
  if (RunToCompletion(argv, log) != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed:\n" + ReadTextFile(log));
  }
}

void TestCertificates::makeCa(const std::string& name, const std::string& subject) const {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewEcKey.begin(), kNewEcKey.end());
  args.insert(args.end(), {"-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days", "2",
                           "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args);
}

void TestCertificates::makeSigned(const std::string& name, const std::string& subject,
                                  const std::string& extensions) const {
  static std::atomic<int> serial{1000};
  const std::string base = dir_ + "/" + name;
  std::ofstream(base + ".ext", std::ios::trunc) << extensions;
  std::vector<std::string> req{"req"};
  req.insert(req.end(), kNewEcKey.begin(), kNewEcKey.end());
  req.insert(req.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  openssl(req);
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", CaCert(), "-CAkey", dir_ + "/ca.key", "-set_serial",
           std::to_string(serial++), "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

std::string TestCertificates::MakeClientDir(bool trustTestCa) const {
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = std::filesystem::path(dir_) / ("client-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(trustTestCa ? CaCert() : OtherCaCert(), dir / "root-ca-1.pem");
  std::filesystem::copy_file(ClientCert(), dir / "client.pem");
  std::filesystem::copy_file(ClientKey(), dir / "client.key");
  return dir.string();
}

TlsBroker::TlsBroker()
    : broker(MosquittoOptions{.listenerConfig = "cafile " + certs.CaCert() + "\ncertfile " + certs.ServerCert() +
                                                "\nkeyfile " + certs.ServerKey() +
                                                "\nrequire_certificate true\ntls_version tlsv1.2\n"}) {
  broker.Start();
}

}  // namespace testsupport
