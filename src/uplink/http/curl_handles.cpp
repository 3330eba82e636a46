/*
 * Lends out curl easy handles and keeps at most one between requests. Take passes ownership of the
 * kept handle, or of a new one joined to the share, to the caller; Give resets and keeps it, or
 * destroys it when the place is taken. The kept handle is guarded by mutex_, whereas curl locks
 * the shared data itself through the two callbacks.
 */
#include "src/uplink/http/curl_handles.h"

#include <cstddef>
#include <utility>

namespace app::http {
namespace {

bool libraryReady() {
  // The static runs the set-up once per process, also with several threads; a failure is
  // remembered and not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

CurlHandles::~CurlHandles() {
  // The handle goes before the share, because curl does not free a share that a handle still uses.
  if (kept_ != nullptr) curl_easy_cleanup(kept_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlHandles::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // One mutex per kind of data, so a DNS look-up does not block the use of TLS sessions.
  static_cast<CurlHandles*>(self)->shareLocks_[static_cast<std::size_t>(data)].lock();
}

void CurlHandles::unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlHandles*>(self)->shareLocks_[static_cast<std::size_t>(data)].unlock();
}

CURL* CurlHandles::Take() {
  std::lock_guard lock(mutex_);
  if (kept_ != nullptr) return std::exchange(kept_, nullptr);
  if (!libraryReady()) return nullptr;
  if (share_ == nullptr && (share_ = curl_share_init()) != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandles::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandles::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURL* handle = curl_easy_init();
  if (handle != nullptr && share_ != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
  return handle;
}

void CurlHandles::Give(CURL* handle) {
  if (handle == nullptr) return;
  std::unique_lock lock(mutex_);
  if (kept_ != nullptr) {
    lock.unlock();
    curl_easy_cleanup(handle);
    return;
  }
  // Options point into the finished request's buffers; a kept handle holds none of them.
  curl_easy_reset(handle);
  kept_ = handle;
  keptSince_ = std::chrono::steady_clock::now();
}

void CurlHandles::CloseIdle(std::chrono::steady_clock::duration idle) {
  CURL* ended = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (kept_ == nullptr || std::chrono::steady_clock::now() - keptSince_ < idle) return;
    ended = std::exchange(kept_, nullptr);
  }
  // Done outside the lock, so closing the connection does not hold up Take or Give.
  curl_easy_cleanup(ended);
}

}  // namespace app::http
