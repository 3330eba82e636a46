#include "src/uplink/http/http_publisher.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quop/utils/ascii_text.h"
#include "quop/utils/url_text.h"
#include "src/uplink/http/answer_head.h"
#include "src/uplink/http/curl_handles.h"
#include "src/uplink/http/trusted_roots.h"

namespace app {
namespace {

constexpr long kMaxRedirects = 10;
// Once the final answer's head has arrived, at most this much of its body is read, for at
// most this long; then the head decides. A body that never ends, or trickles, must not
// turn an answer into a time-out (and a delivered batch into a second post).
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::chrono::seconds kMaxBodyTime{3};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The request's headers beside the ones libcurl writes itself (Host, Accept, Content-Length).
HeaderList requestHeaders(std::string_view kind, const std::string& token, std::string_view idempotencyKey) {
  HeaderList list;
  std::vector<std::string> headers{
      std::string("Content-Type: application/json"), std::string("Content-Encoding: gzip"),
      fmt::format("Msg_type: {}", kind), fmt::format("Authorization: Bearer {}", token),
      // No "Expect: 100-continue" wait before a large body.
      std::string("Expect:")};
  if (!idempotencyKey.empty()) headers.push_back(fmt::format("Idempotency-Key: \"{}\"", idempotencyKey));
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (longer == nullptr) return nullptr;
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

// What the callbacks of one request share: the answer's head as it comes, and how much of
// the body came after it.
struct Reading {
  explicit Reading(const std::atomic<bool>& cancelledFlag) : cancelled(cancelledFlag) {}

  // Whether the body has had all the reading it gets.
  bool BodyBoundReached() const {
    return headAt && (bodyBytes > kMaxBodyBytes || std::chrono::steady_clock::now() - *headAt >= kMaxBodyTime);
  }

  const std::atomic<bool>& cancelled;
  http::AnswerHead head;
  std::optional<std::chrono::steady_clock::time_point> headAt;  // when the last head (not a 3xx) was complete
  std::size_t bodyBytes = 0;  // of the body after that head
  bool cut = false;           // the rest of the body was left unread
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) {
  auto& reading = *static_cast<Reading*>(context);
  reading.head.Feed(std::string_view(data, size * count));
  // A redirect's head is not the final one: the client follows it, and the next request
  // may take its time to go out.
  if (!reading.head.Complete() || reading.head.Status() / 100 == 3) {
    reading.headAt.reset();
    reading.bodyBytes = 0;
  } else if (!reading.headAt) {
    reading.headAt = std::chrono::steady_clock::now();
  }
  return size * count;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void* context) {
  auto& reading = *static_cast<Reading*>(context);
  reading.bodyBytes += size * count;
  if (reading.BodyBoundReached()) {
    reading.cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// Also ends a body that stalls: the client calls it at least once a second.
int checkProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& reading = *static_cast<Reading*>(context);
  if (reading.cancelled.load()) return 1;
  if (reading.BodyBoundReached()) {
    reading.cut = true;
    return 1;
  }
  return 0;
}

CURLcode onTlsContext(CURL*, void* context, void* roots) {
  return static_cast<http::TrustedRoots*>(roots)->ApplyTo(static_cast<SSL_CTX*>(context)) ? CURLE_OK
                                                                                           : CURLE_SSL_CACERT_BADFILE;
}

// Failures that can only come while the answer's body is read, after its head arrived.
bool failsOnlyTheBody(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE || code == CURLE_BAD_CONTENT_ENCODING;
}

// Whether `url` (as the client reports it) is a plain http one.
bool isPlainHttp(const char* url) {
  return url != nullptr && std::string_view(url).size() >= 5 && quop::EqualsIgnoringCase(std::string_view(url, 5), "http:");
}

// A line break in a header value would start headers of the sender's choosing. A token
// that cannot be sent is a refused one: the caller asks for another (BadCredential).
quop::Status checkHeaderValues(std::string_view kind, const std::string& token, std::string_view idempotencyKey) {
  if (quop::HoldsControl(token)) {
    return quop::Fail("the hub token holds a character that a header cannot carry", quop::ErrorCode::BadCredential);
  }
  if (quop::HoldsControl(kind)) return quop::Fail("the upload's kind holds a character that a header cannot carry");
  // A quoted string holds printable ASCII, its quote and backslash escaped: a key needs neither.
  if (std::ranges::any_of(idempotencyKey, [](char c) { return c < 0x20 || c > 0x7e || c == '"' || c == '\\'; })) {
    return quop::Fail("the idempotency key holds a character that a quoted string cannot carry");
  }
  return {};
}

bool isHttps(CURLU* parsed) {
  char* scheme = nullptr;
  const bool https = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
                     quop::EqualsIgnoringCase(scheme, "https");
  curl_free(scheme);
  return https;
}

std::unexpected<quop::Error> postFailure(const std::string& url, std::string_view detail,
                                         quop::ErrorCode code = quop::ErrorCode::Other) {
  return quop::Fail(fmt::format("Post \"{}\": {}", quop::UrlForLog(url), detail), code);
}

// What goes out: a POST of the body with the headers, over HTTP/1.1. From an https URL,
// redirects may only lead to https: readings never go out in clear.
void setRequest(CURL* handle, CURLU* url, std::span<const std::uint8_t> body, curl_slist* headers, bool overTls) {
  static constexpr char kNoBody[] = "";
  curl_easy_setopt(handle, CURLOPT_CURLU, url);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, overTls ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.empty() ? kNoBody : reinterpret_cast<const char*>(body.data()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
}

struct Limits {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds keepIdle;
};

void setLimits(CURL* handle, const Limits& limits) {
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Nor does the client itself reuse one idle for longer.
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<std::chrono::seconds::rep>(
                       1, std::chrono::ceil<std::chrono::seconds>(limits.keepIdle).count())));
}

// How the answer is read: its head, a bounded look at its body, cancellation, and the
// trusted roots for TLS.
void setCallbacks(CURL* handle, Reading& reading, char* error, http::TrustedRoots* roots) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reading);
  // A proxy's answer to CONNECT is not the endpoint's: it never reaches the head.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reading);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &checkProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &reading);
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, roots);
}

// A finished transfer, as the client left it.
struct Transfer {
  CURLcode code;
  CURL* handle;
  const Reading& reading;
  bool overTls;
  const char* error;
  std::chrono::milliseconds timeout;
};

// The endpoint's answer, or why there is none.
quop::Result<HttpAnswer> judge(const std::string& url, const Transfer& transfer) {
  const http::AnswerHead& head = transfer.reading.head;
  const CURLcode code = transfer.code;
  if (code != CURLE_OK) {
    // A proxy that would not open the tunnel: no answer of the endpoint, tried again later.
    long proxyCode = 0;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_HTTP_CONNECTCODE, &proxyCode) == CURLE_OK && proxyCode != 0 &&
        (proxyCode < 200 || proxyCode >= 300)) {
      return postFailure(url, fmt::format("the proxy refused the tunnel: {}", StatusText(proxyCode, {})));
    }
  }
  // Once the final answer's head is complete, its status is the outcome, whatever became
  // of the body (cut off, left unread after its bound, or the time-out).
  if (code == CURLE_OK ||
      (head.Complete() && (failsOnlyTheBody(code) || transfer.reading.cut || code == CURLE_OPERATION_TIMEDOUT))) {
    return HttpAnswer{head.Status(), StatusText(head.Status(), head.Reason()), head.RetryAfter()};
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.overTls) {
    char* target = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && isPlainHttp(target)) {
      return postFailure(url, fmt::format("redirect from https to http refused: \"{}\"", quop::UrlForLog(target)));
    }
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return postFailure(url, fmt::format("timed out after {} ms", transfer.timeout.count()),
                         quop::ErrorCode::TimedOut);
    case CURLE_ABORTED_BY_CALLBACK: return postFailure(url, "cancelled", quop::ErrorCode::Stopped);
    case CURLE_TOO_MANY_REDIRECTS: return postFailure(url, fmt::format("maximum ({}) redirects followed", kMaxRedirects));
    default:
      return postFailure(url, quop::EscapeControl(transfer.error[0] != '\0' ? std::string_view(transfer.error)
                                                                            : curl_easy_strerror(code)));
  }
}

// Gives the handle back to the pool when the request is over.
class Lease {
 public:
  Lease(http::CurlHandles& handles, CURL* handle) : handles_(handles), handle_(handle) {}
  ~Lease() { handles_.Give(handle_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  http::CurlHandles& handles_;
  CURL* handle_;
};

}  // namespace

HttpPublisher::HttpPublisher(std::chrono::milliseconds timeout, std::chrono::milliseconds keepIdle)
    : timeout_(timeout),
      keepIdle_(keepIdle),
      handles_(std::make_unique<http::CurlHandles>()),
      roots_(std::make_unique<http::TrustedRoots>()) {}

HttpPublisher::~HttpPublisher() = default;

void HttpPublisher::CloseIdleConnection() const { handles_->CloseIdle(keepIdle_); }

quop::Result<HttpAnswer> HttpPublisher::Exchange(const std::string& url, std::string_view kind,
                                                 std::span<const std::uint8_t> body, const std::string& token,
                                                 std::string_view idempotencyKey) const {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return quop::Fail("the URL parser cannot be set up");
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return quop::Fail(fmt::format("parse \"{}\": {}", quop::UrlForLog(url), curl_url_strerror(code)));
  }
  if (auto sendable = checkHeaderValues(kind, token, idempotencyKey); !sendable) return quop::Fail(sendable.error());
  const bool overTls = isHttps(parsed.get());
  if (cancelled_) return postFailure(url, "cancelled", quop::ErrorCode::Stopped);

  Reading reading(cancelled_);
  char error[CURL_ERROR_SIZE] = "";
  const HeaderList headers = requestHeaders(kind, token, idempotencyKey);
  CURL* const handle = handles_->Take();
  const Lease lease(*handles_, handle);
  if (handle == nullptr || !headers) return postFailure(url, "the HTTP client cannot be set up");

  setRequest(handle, parsed.get(), body, headers.get(), overTls);
  setLimits(handle, {timeout_, keepIdle_});
  setCallbacks(handle, reading, error, roots_.get());
  const CURLcode code = curl_easy_perform(handle);
  return judge(url, {code, handle, reading, overTls, error, timeout_});
}

quop::Status HttpPublisher::Post(const std::string& url, std::string_view kind, std::span<const std::uint8_t> body,
                                 const std::string& token) const {
  auto answer = Exchange(url, kind, body, token);
  if (!answer) return quop::Fail(answer.error());
  return CheckAnswer(*answer);
}

quop::Status CheckAnswer(const HttpAnswer& answer) {
  if (answer.Delivered()) {
    spdlog::debug("Cloud endpoint response code = {}", answer.statusText);
    return {};
  }
  return quop::Fail(fmt::format("error response from service . code =  {}", answer.statusText));
}

std::string StatusText(long code, std::string_view reason) {
  if (reason.empty()) reason = StandardReason(code);
  if (reason.empty()) return std::to_string(code);
  if (reason.size() <= kMaxReasonBytes) return fmt::format("{} {}", code, quop::EscapeControl(reason));
  // Cut before a character, not inside one: a continuation byte of UTF-8 is 10xxxxxx.
  std::size_t cut = kMaxReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{} {}... ({} bytes)", code, quop::EscapeControl(reason.substr(0, cut)), reason.size());
}

std::string_view StandardReason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace app
