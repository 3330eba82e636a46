/*
 * Loads certificate files as text and tests a key pair with OpenSSL. The readers go through
 * readFile, so a missing file or a directory comes back as an error instead of an empty text.
 * Parsing runs over in-memory BIOs, and unique_ptr holds the OpenSSL objects, so early returns
 * free them. After a failed parse or comparison the thread's OpenSSL error queue is emptied, so
 * that later calls don't find stale entries.
 */
#include "transport/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "quop/utils/files.h"

namespace quop {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Keys protected by a pass phrase are refused rather than asked for on a terminal.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// The file's text; a directory is refused before it is opened.
Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // With `ec` passed, a path that can't be examined gives false rather than an exception, and
  // ReadFile then reports the error.
  if (std::filesystem::is_directory(path, ec)) return Fail("read " + path + ": is a directory");
  return ReadFile(path);
}

BioPtr memoryBio(const std::string& text) {
  // The BIO reads straight from `text` without a copy, so `text` must outlive it.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, written out again as PEM; anything else is skipped.
std::string pemCertificates(const std::string& text) {
  std::string out;
  BioPtr in = memoryBio(text);
  if (!in) return out;
  // Each call continues in the BIO where the previous one stopped; a null result ends the loop.
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr)}) {
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    // `data` points into memory owned by `mem`, so it is copied before `mem` is freed at the end
    // of the pass.
    const long len = BIO_get_mem_data(mem.get(), &data);
    if (len > 0) out.append(data, static_cast<std::size_t>(len));
  }
  ERR_clear_error();  // the loop ends on "no start line", which is no failure
  return out;
}

}  // namespace

std::string CertFilePath(const std::string& certDir, const std::string& name) {
  // Joining an empty name would add a slash: "certs" would become "certs/".
  if (name.empty()) return certDir;
  return (std::filesystem::path(certDir) / name).string();
}

Result<std::string> ReadRootCertificates(const std::string& certDir) {
  auto first = readFile(CertFilePath(certDir, "root-ca-1.pem"));
  if (!first) return Fail(first.error());
  std::string pool = pemCertificates(*first);
  for (const char* name : {"root-ca-2.pem", "root-ca-3.pem"}) {
    if (auto more = readFile(CertFilePath(certDir, name))) pool += pemCertificates(*more);
  }
  spdlog::info("CA certificates are loaded.");
  return pool;
}

Result<std::string> ReadCertificateFile(const std::string& certPath) {
  auto text = readFile(certPath);
  if (!text) return Fail(text.error());
  spdlog::info("Certificate is loaded.");
  return text;
}

Status CheckKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readFile(certPath);
  if (!certText) return Fail(certText.error());
  auto keyText = readFile(keyPath);
  if (!keyText) return Fail(keyText.error());

  BioPtr certBio = memoryBio(*certText);
  // Only the first certificate is read, so in a chain file the client's own must come first.
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return Fail("tls: no PEM certificate in " + certPath);
  }
  BioPtr keyBio = memoryBio(*keyText);
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Fail("tls: no PEM private key in " + keyPath);
  }
  // Compares public keys only; validity dates and the issuer play no part.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace quop
