// CurlHandles: the HTTP client state of one publisher.
//
// The client library's global set-up (which starts the TLS library) runs at the first
// Take, not when the service starts. One request handle is kept between requests, so the
// next one reuses its connection, DNS answer and TLS session. A request that starts while
// another holds the kept handle gets one of its own. DNS answers and TLS sessions live in
// a share that every handle joins, so they outlast a handle that CloseIdle ended.
//
// Threads: every member may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <mutex>

#include <curl/curl.h>

namespace app::http {

class CurlHandles {
 public:
  CurlHandles() = default;
  ~CurlHandles();
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  // A handle without options set, or nullptr when the library cannot give one.
  CURL* Take();
  // Hands a handle back after its request: it is kept unless another one is kept already.
  void Give(CURL* handle);
  // Ends the kept handle, and with it its connection, once it has not been used for
  // `idle`: servers close idle connections after a minute or so, and one kept longer
  // only holds memory and a socket.
  void CloseIdle(std::chrono::steady_clock::duration idle);

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockShare(CURL*, curl_lock_data data, void* self);

  std::mutex mutex_;  // guards the members below
  CURLSH* share_ = nullptr;
  CURL* kept_ = nullptr;
  std::chrono::steady_clock::time_point keptSince_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
};

}  // namespace app::http
