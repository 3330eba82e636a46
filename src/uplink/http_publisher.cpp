/*
 * Uploads a body over HTTP/1.1 and reduces the final answer to a status, its text and a retry
 * delay. Exchange checks the input, fixes one deadline and loops over redirects. Each hop runs
 * through exchangeOnce, which takes a kept connection or opens one, and sendAndRead, which feeds a
 * ResponseReader until the answer is complete. Lower errors travel up as results, and Exchange
 * adds the URL to their text. Concurrent calls share the connection pool and the cancel flag; the
 * request and its progress are local to each call.
 */
#include "src/uplink/http_publisher.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/utils/ascii_text.h"
#include "quop/utils/url_text.h"
#include "src/uplink/http/request.h"

namespace app {
namespace {

constexpr int kMaxRedirects = 10;

// Other 3xx codes, such as 300 and 304, count as final answers even when they carry a Location.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the request and reads its answer; `answered` tells whether any byte of it came.
quop::Result<http::ResponseReader> sendAndRead(quop::net::Connection& connection, std::string_view request,
                                               quop::net::Deadline deadline, bool& answered) {
  // A failed write leaves `answered` untouched, so exchangeOnce, which passes it in as false, may
  // still try a new connection.
  if (auto sent = connection.WriteAll(std::as_bytes(std::span(request)), deadline); !sent) {
    return quop::Fail(sent.error());
  }
  http::ResponseReader reader;
  std::array<std::byte, 16 * 1024> buffer;
  while (!reader.Done()) {
    auto got = connection.ReadSome(buffer, deadline);
    if (!got) return quop::Fail(got.error());
    // Set before the bytes are parsed: an answer that starts and then proves malformed counts as
    // answered, and the request is not sent again.
    answered = answered || *got > 0;
    // Zero bytes mean that the peer closed the connection. End then completes a body that runs
    // until the close or reports an error, so the loop does not go on reading a closed connection.
    auto read = *got == 0 ? reader.End()
                          : reader.Feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    if (!read) return quop::Fail(read.error());
  }
  return reader;
}

}  // namespace

HttpPublisher::HttpPublisher(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpPublisher::~HttpPublisher() = default;

quop::Result<http::ResponseHead> HttpPublisher::exchangeOnce(const http::HttpUrl& url, std::string_view request,
                                                             quop::net::Deadline deadline) const {
  const std::string origin = url.Origin();
  std::optional<quop::net::Connection> kept = pool_.Take(origin);
  // Runs at most twice: only a pass on a kept connection can repeat, and it empties `kept`, so the
  // next pass opens a new one. A time-out or a cancel is not repeated, as its code is not Other.
  for (;;) {
    const bool onKept = kept.has_value();
    quop::net::Connection connection;
    if (onKept) {
      connection = std::move(*kept);
      // A moved-from optional still holds a value; without the reset a second pass would pick up
      // the emptied connection instead of opening one.
      kept.reset();
    } else {
      std::optional<quop::net::TlsOptions> tls;
      // Offers HTTP/1.1 alone, because ResponseReader understands nothing newer. For plain http
      // `tls` stays empty.
      if (url.tls) tls = quop::net::TlsOptions{.alpn = "http/1.1"};
      auto opened = quop::net::Connection::Open(url.host, url.port, tls, deadline, &cancelled_);
      if (!opened) return quop::Fail(opened.error());
      connection = std::move(*opened);
    }
    bool answered = false;
    auto answer = sendAndRead(connection, request, deadline, answered);
    if (!answer) {
      // A kept connection that the server closed meanwhile fails before any answer.
      if (onKept && !answered && answer.error().Code() == quop::ErrorCode::Other) continue;
      return quop::Fail(answer.error());
    }
    // An answer that ran until the close, or that was followed by more bytes, is not reusable: the
    // next request on that connection could not be matched to its own answer.
    if (answer->Reusable()) pool_.Give(origin, std::move(connection));
    return answer->Head();
  }
}

quop::Result<HttpAnswer> HttpPublisher::Exchange(const std::string& url, std::string_view kind,
                                                 std::span<const std::uint8_t> body, const std::string& token) const {
  auto parsed = http::ParseHttpUrl(url);
  // An unsupported scheme passes here and is reported further down as a failed post, since the URL
  // itself is well formed.
  if (!parsed && !parsed.error().unsupportedScheme) {
    return quop::Fail(fmt::format("parse \"{}\": {}", quop::UrlForLog(url), parsed.error().text));
  }
  // A line break in a header value would start headers of the sender's choosing.
  if (quop::HoldsControl(token) || quop::HoldsControl(kind)) {
    return quop::Fail("the upload's token or kind holds a character that a header cannot carry");
  }
  auto failed = [&](std::string_view detail, quop::ErrorCode code = quop::ErrorCode::Other) {
    return quop::Fail(fmt::format("Post \"{}\": {}", quop::UrlForLog(url), detail), code);
  };
  if (!parsed) return failed(parsed.error().text);
  if (cancelled_) return failed("cancelled", quop::ErrorCode::Stopped);

  // Taken once, outside the loop: a fresh 20 s for each hop would let ten redirects stretch the
  // exchange to 220 s.
  const auto deadline = quop::net::Clock::now() + timeout_;
  http::HttpUrl current = *parsed;
  http::UploadRequest request{.method = "POST", .kind = kind, .token = token, .body = body};
  for (int redirects = 0;; ++redirects) {
    // The token goes only to the origin it was meant for.
    request.token = current.Origin() == parsed->Origin() ? std::optional<std::string_view>(token) : std::nullopt;
    // Formatted anew for each hop, as the host, target, method, body and token can all differ from
    // the previous one.
    auto answer = exchangeOnce(current, http::FormatRequest(current, request), deadline);
    if (!answer) {
      switch (answer.error().Code()) {
        case quop::ErrorCode::TimedOut:
          return failed(fmt::format("timed out after {} ms", timeout_.count()), quop::ErrorCode::TimedOut);
        case quop::ErrorCode::Stopped: return failed("cancelled", quop::ErrorCode::Stopped);
        default: return failed(answer.error().Text());
      }
    }
    // A redirect status without a Location cannot be followed, so it is returned like a final
    // answer, and CheckAnswer makes an error of it.
    if (!isRedirect(answer->status) || !answer->location) {
      return HttpAnswer{answer->status, StatusText(answer->status, answer->reason), answer->retryAfter};
    }
    // `redirects` counts those already followed, so the tenth is still followed and the eleventh
    // fails, after 11 hops in all.
    if (redirects == kMaxRedirects) return failed(fmt::format("maximum ({}) redirects followed", kMaxRedirects));
    // Resolved against the URL that just answered, not the first one: after a move from host a to
    // host b, "/x" means a path on b.
    auto next = http::ResolveLocation(current, *answer->location);
    if (!next) return failed("redirect: " + next.error().text);
    // 301, 302 and 303 turn the POST into a GET without body; 307 and 308 repeat it.
    if (answer->status <= 303) {
      // Nothing sets the method back, so a 307 that follows a 303 repeats the GET, still without a
      // body.
      request.method = "GET";
      request.body.reset();
    }
    current = std::move(*next);
  }
}

// Keeps only success or an error text; a caller that acts on the status code or on retryAfter has
// to use Exchange.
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

// Falls back twice: 503 without a reason gives "503 Service Unavailable", while 599, which the
// table lacks, gives just "599".
std::string StatusText(long code, std::string_view reason) {
  if (reason.empty()) reason = StandardReason(code);
  if (reason.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, reason);
}

// The views point to string literals and stay valid for the whole run of the program. StatusText
// takes the empty default as the sign to print the bare code.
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
