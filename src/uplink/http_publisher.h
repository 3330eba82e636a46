// HttpPublisher: the application's one HTTP operation, an upload POSTed to the cloud
// endpoint (event batches and the site structure).
//
// Each request carries the body with its length, "Content-Type: application/json",
// "Content-Encoding: gzip", "Msg_type: <kind>" and "Authorization: Bearer <token>". One
// time-out covers the whole exchange, from connecting to the answer; redirects (http and
// https only) are followed. The answer's body is discarded.
//
// Connections are kept: a finished request hands its connection back to a small pool, so
// the next post to the same scheme, host and port reuses it. A kept connection that fails
// before any byte of the answer arrived (the server closed it meanwhile) is replaced by a
// new one, once. HTTPS checks the server's certificate against the system's trusted roots.
//
// Threads: Post and Exchange may run on several threads at once (the uplink's sender task
// and its site upload task); each request holds a connection of its own for its whole
// run. Cancel may be called from any thread. URLs in error texts show no user info and no query.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>

#include "quop/errors.h"
#include "quop/net/connection.h"
#include "src/uplink/http/connection_pool.h"
#include "src/uplink/http/response.h"
#include "src/uplink/http/url.h"

namespace app {

// The endpoint's answer to one upload.
struct HttpAnswer {
  long status = 0;
  std::string statusText;                          // "200 OK"
  std::optional<std::chrono::seconds> retryAfter;  // "Retry-After" in seconds, when given

  bool Delivered() const { return status >= 200 && status < 300; }
};

// Success for a 2xx answer (logged at debug level as "Cloud endpoint response code =
// 200 OK"); otherwise "error response from service . code =  <status text>".
[[nodiscard]] quop::Status CheckAnswer(const HttpAnswer& answer);

class HttpPublisher {
 public:
  explicit HttpPublisher(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpPublisher();
  HttpPublisher(const HttpPublisher&) = delete;
  HttpPublisher& operator=(const HttpPublisher&) = delete;

  // Posts `body` to `url` and returns the final answer, whatever its status. Errors: the
  // URL cannot be parsed; a token that a header cannot carry (a control character); the
  // client's failure (name resolution, connection, TLS, redirects, the time-out, Cancel).
  [[nodiscard]] quop::Result<HttpAnswer> Exchange(const std::string& url, std::string_view kind,
                                                  std::span<const std::uint8_t> body, const std::string& token) const;

  // Exchange, then CheckAnswer: only a 2xx answer is success.
  [[nodiscard]] quop::Status Post(const std::string& url, std::string_view kind, std::span<const std::uint8_t> body,
                                  const std::string& token) const;

  // Makes requests in flight fail soon (within about a second) and later ones at once;
  // used when the owner shuts down.
  void Cancel() { cancelled_ = true; }

 private:
  // One request and its answer, on a kept connection or a new one.
  quop::Result<http::ResponseHead> exchangeOnce(const http::HttpUrl& url, std::string_view request,
                                                quop::net::Deadline deadline) const;

  const std::chrono::milliseconds timeout_;
  std::atomic<bool> cancelled_{false};
  mutable http::ConnectionPool pool_;
};

// "<code> <reason>": the reason as the server sent it, else the standard one for the code
// ("200 OK", "404 Not Found"); the bare code when neither exists.
std::string StatusText(long code, std::string_view reason);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view StandardReason(long code);

}  // namespace app
