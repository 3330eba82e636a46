// HttpPublisher: the application's one HTTP operation, an upload POSTed to the cloud
// endpoint (event batches and the site structure), made with libcurl.
//
// Each request carries the body with its length, "Content-Type: application/json",
// "Content-Encoding: gzip", "Msg_type: <kind>" and "Authorization: Bearer <token>", and
// when the caller gives one, "Idempotency-Key" with the key as a quoted string
// ("Idempotency-Key: \"6f1c...\""): an event batch's key, the same at every post of it. One
// time-out covers the whole exchange, from connecting to the answer. Redirects (http and
// https only, at most 10) are followed with the same POST and body, so a 2xx after a
// redirect means the batch arrived where it led; the token goes only to the origin of the
// URL it was given for. From an https URL, redirects may only lead to https: one to http
// fails ("redirect from https to http refused"). Once the final answer's head has
// arrived, its status is the outcome: a body cut off after it (a server that closes
// without a TLS close_notify), a body beyond 64 KiB or still coming 3 s after the head
// (it is left unread and the connection closed), or the time-out during the body do not
// turn a 200 into a failure. The answer's body is discarded.
//
// The connection is kept for the next post, but not once it has been idle for kKeepIdle
// (CloseIdleConnection; kKeepIdle unless the constructor is told otherwise). HTTPS checks
// the server's certificate against the system's trusted roots (TrustedRoots). Proxies
// come from the environment: http_proxy, https_proxy (CONNECT) and no_proxy. A proxy's
// answer to CONNECT is never taken for the endpoint's: a refusal (any status but 2xx) is
// an error, "the proxy refused the tunnel: 407 Proxy Authentication Required", and a
// tunnel that ends before the endpoint answered is no answer.
//
// Threads: Post and Exchange may run on several threads at once (the uplink's sender task
// and its site upload task). Cancel and CloseIdleConnection may be called from any thread.
// URLs in error texts show no user info and no query; control characters that a server
// sent are escaped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quop/errors.h"

namespace app {

// The endpoint's answer to one upload.
struct HttpAnswer {
  long status = 0;
  std::string statusText;                          // "200 OK", control characters escaped
  std::optional<std::chrono::seconds> retryAfter;  // "Retry-After" in seconds (at most a day), when given

  bool Delivered() const { return status >= 200 && status < 300; }
};

// Success for a 2xx answer (logged at debug level as "Cloud endpoint response code =
// 200 OK"); otherwise "error response from service . code =  <status text>".
[[nodiscard]] quop::Status CheckAnswer(const HttpAnswer& answer);

namespace http {
class CurlHandles;
class TrustedRoots;
}  // namespace http

class HttpPublisher {
 public:
  // How long a kept connection may stay unused before CloseIdleConnection ends it.
  static constexpr std::chrono::seconds kKeepIdle{60};

  explicit HttpPublisher(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         std::chrono::milliseconds keepIdle = kKeepIdle);
  ~HttpPublisher();
  HttpPublisher(const HttpPublisher&) = delete;
  HttpPublisher& operator=(const HttpPublisher&) = delete;

  // Posts `body` to `url` and returns the final answer, whatever its status; a non-empty
  // `idempotencyKey` goes out as the Idempotency-Key header. Errors: the URL cannot be
  // parsed; a token that a header cannot carry (a control character:
  // ErrorCode::BadCredential, nothing is sent); a key that a quoted string cannot carry
  // (a control character, a quote, a backslash, a byte beyond ASCII); the client's failure
  // (name resolution, connection, the proxy's refusal of the tunnel, TLS, redirects, the
  // time-out: TimedOut, Cancel: Stopped).
  [[nodiscard]] quop::Result<HttpAnswer> Exchange(const std::string& url, std::string_view kind,
                                                  std::span<const std::uint8_t> body, const std::string& token,
                                                  std::string_view idempotencyKey = {}) const;

  // Exchange, then CheckAnswer: only a 2xx answer is success.
  [[nodiscard]] quop::Status Post(const std::string& url, std::string_view kind, std::span<const std::uint8_t> body,
                                  const std::string& token) const;

  // Makes requests in flight fail soon (within about a second) and later ones at once;
  // used when the owner shuts down.
  void Cancel() { cancelled_ = true; }

  // Closes the kept connection when it has been unused for the keep time; the next post
  // opens a new one and resumes the TLS session. The owner calls it from its idle loop.
  void CloseIdleConnection() const;
  // The keep time CloseIdleConnection goes by.
  std::chrono::milliseconds KeepIdle() const { return keepIdle_; }

 private:
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds keepIdle_;
  std::atomic<bool> cancelled_{false};
  const std::unique_ptr<http::CurlHandles> handles_;
  const std::unique_ptr<http::TrustedRoots> roots_;
};

// The longest reason phrase StatusText shows whole; a longer one is cut there.
inline constexpr std::size_t kMaxReasonBytes = 200;

// "<code> <reason>": the reason as the server sent it (control characters escaped, and cut
// after kMaxReasonBytes with "... (N bytes)"), else the standard one for the code
// ("200 OK", "404 Not Found"); the bare code when neither exists.
std::string StatusText(long code, std::string_view reason);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view StandardReason(long code);

}  // namespace app
