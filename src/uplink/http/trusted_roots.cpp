#include "src/uplink/http/trusted_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace app::http {
namespace {

// Whether `dirs` (folders separated by ':', as OpenSSL reads SSL_CERT_DIR) names at least
// one folder that exists. OpenSSL takes any path without looking, and searches it only
// during a verification: a folder that is not there would go unnoticed until then.
bool namesAFolder(std::string_view dirs) {
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const std::string_view one = dirs.substr(0, end);
    std::error_code error;
    if (!one.empty() && std::filesystem::is_directory(std::filesystem::path(one), error)) return true;
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return false;
}

X509_STORE* gather() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  bool loaded = false;
  if (file != nullptr && *file != '\0') loaded = X509_STORE_load_file(store, file) == 1;
  if (dir != nullptr && *dir != '\0') {
    loaded = (X509_STORE_load_path(store, dir) == 1 && namesAFolder(dir)) || loaded;
  } else if (file == nullptr || *file == '\0') {
    loaded = X509_STORE_load_path(store, X509_get_default_cert_dir()) == 1 && namesAFolder(X509_get_default_cert_dir());
  }
  if (!loaded) spdlog::warn("HTTPS: no trusted root certificates could be loaded");
  return store;
}

}  // namespace

TrustedRoots::~TrustedRoots() { X509_STORE_free(store_); }

bool TrustedRoots::ApplyTo(SSL_CTX* context) {
  std::call_once(gathered_, [this] { store_ = gather(); });
  if (store_ == nullptr) return false;
  SSL_CTX_set1_cert_store(context, store_);
  return true;
}

}  // namespace app::http
