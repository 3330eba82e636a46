// The bytes of an upload request: the request line and headers in a fixed order and
// spelling, then the body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/uplink/http/url.h"

namespace app::http {

struct UploadRequest {
  std::string_view method;  // "POST", or "GET" after a redirect that drops the body
  std::string_view kind;    // the "Msg_type" header
  std::optional<std::string_view> token;  // the bearer token; none: no "Authorization"
  std::optional<std::span<const std::uint8_t>> body;  // none: no body and no "Content-Length"
};

// "POST /path HTTP/1.1", then "Host", "Accept: */*", "Content-Type: application/json",
// "Content-Encoding: gzip", "Msg_type", "Authorization: Bearer <token>", "Content-Length",
// a blank line and the body.
std::string FormatRequest(const HttpUrl& url, const UploadRequest& request);

}  // namespace app::http
