#include "src/uplink/http_publisher.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/utils/url_text.h"

namespace app {
namespace {

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// What the header lines of the last answer said.
struct HeaderState {
  std::string reason;
  std::optional<std::chrono::seconds> retryAfter;
};

// Keeps the reason phrase and the "Retry-After" seconds of the last answer: a redirect or
// an interim answer ("100 Continue") is followed by the lines of the next answer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  auto* state = static_cast<HeaderState*>(user);
  std::string_view line = trimLineEnd(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    *state = HeaderState{};
    // "HTTP/1.1 200 OK": the reason follows the second blank.
    const auto codeAt = line.find(' ');
    if (codeAt != std::string_view::npos) {
      const auto reasonAt = line.find(' ', codeAt + 1);
      if (reasonAt != std::string_view::npos) state->reason.assign(line.substr(reasonAt + 1));
    }
  } else if (startsWithNoCase(line, "retry-after:")) {
    std::string_view value = line.substr(12);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc() && end == value.data() + value.size() && seconds >= 0) {
      state->retryAfter = std::chrono::seconds(seconds);
    }
  }
  return length;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

bool holdsControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

quop::Status checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return quop::Fail("out of memory");
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return quop::Fail(fmt::format("parse \"{}\": {}", quop::UrlForLog(url), curl_url_strerror(code)));
  }
  return {};
}

}  // namespace

HttpPublisher::HttpPublisher(std::chrono::milliseconds timeout) : timeout_(timeout) { initCurlOnce(); }

HttpPublisher::~HttpPublisher() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* HttpPublisher::takeHandle() const {
  {
    std::lock_guard guard(poolMutex_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpPublisher::returnHandle(CURL* handle) const {
  // Settings that point into the finished request go; the connection, the DNS answers
  // and the TLS session stay with the handle for the next post.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  std::lock_guard guard(poolMutex_);
  idle_.push_back(handle);
}

quop::Result<HttpAnswer> HttpPublisher::Exchange(const std::string& url, std::string_view kind,
                                                 std::span<const std::uint8_t> body, const std::string& token) const {
  if (auto valid = checkUrl(url); !valid) return quop::Fail(valid.error());
  // A line break in a header value would start headers of the sender's choosing.
  if (holdsControlCharacter(token) || holdsControlCharacter(kind)) {
    return quop::Fail("the upload's token or kind holds a character that a header cannot carry");
  }
  if (cancelled_) return quop::Fail(fmt::format("Post \"{}\": cancelled", quop::UrlForLog(url)));

  curl_slist* raw = nullptr;
  for (const std::string& header :
       {std::string("Content-Type: application/json"), std::string("Content-Encoding: gzip"),
        fmt::format("Msg_type: {}", kind), "Authorization: Bearer " + token, std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(raw, header.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(raw);
      return quop::Fail("HTTP client out of memory");
    }
    raw = grown;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  CURL* h = takeHandle();
  if (h == nullptr) return quop::Fail("HTTP client can't be created");
  struct Returner {
    const HttpPublisher& owner;
    CURL* handle;
    ~Returner() { owner.returnHandle(handle); }
  } returner{*this, h};

  HeaderState answerHeaders;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // An empty body still needs a pointer: without one libcurl would read the body elsewhere.
  static const char kNoBytes[] = "";
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? static_cast<const void*>(kNoBytes) : body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answerHeaders);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    const std::string_view detail = errorText[0] != '\0' ? std::string_view(errorText) : curl_easy_strerror(code);
    return quop::Fail(fmt::format("Post \"{}\": {}", quop::UrlForLog(url), detail));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{status, StatusText(status, answerHeaders.reason), answerHeaders.retryAfter};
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
  return fmt::format("{} {}", code, reason);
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
