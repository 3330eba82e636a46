// HttpPublisher: the application's one HTTP operation, an upload POSTed to the cloud
// endpoint (event batches and the site structure).
//
// Each request carries the body with its length, "Content-Type: application/json",
// "Content-Encoding: gzip", "Msg_type: <kind>" and "Authorization: Bearer <token>". One
// time-out covers the whole exchange, from connecting to the answer; redirects (http and
// https only) are followed. The answer's body is discarded.
//
// Threads: Post may run on several threads at once (the sender task and the router's
// task); every request uses a handle of its own. Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quoplib/errors.h"

namespace app {

class HttpPublisher {
 public:
  explicit HttpPublisher(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  HttpPublisher(const HttpPublisher&) = delete;
  HttpPublisher& operator=(const HttpPublisher&) = delete;

  // Posts `body` to `url`. A status below 301 is success (logged at debug level as
  // "Cloud endpoint response code = 200 OK"). Errors: the URL cannot be parsed; a token
  // that a header cannot carry (a control character); the client's failure (name
  // resolution, connection, TLS, redirects, the time-out); for a status of 301 and above
  // "error response from service . code =  <status text>".
  quop::Status Post(const std::string& url, std::string_view kind, std::span<const std::uint8_t> body,
                    const std::string& token) const;

  // Makes requests in flight fail soon (within about a second) and later ones at once;
  // used when the owner shuts down.
  void Cancel() { cancelled_ = true; }

 private:
  const std::chrono::milliseconds timeout_;
  std::atomic<bool> cancelled_{false};
};

// "<code> <reason>": the reason as the server sent it, else the standard one for the code
// ("200 OK", "404 Not Found"); the bare code when neither exists.
std::string StatusText(long code, std::string_view reason);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view StandardReason(long code);

}  // namespace app
