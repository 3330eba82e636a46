// HttpUrl: an http or https URL taken apart for a request, and the target of a redirect.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app::http {

struct HttpUrl {
  bool tls = false;  // https
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  // "http://host:port": connections are shared between URLs of one origin.
  std::string Origin() const;
  // The Host header's value: the port only when it is not the scheme's default.
  std::string HostHeader() const;
};

struct UrlError {
  bool unsupportedScheme = false;  // a well-formed URL of another scheme
  std::string text;
};

// Takes "scheme://[user[:password]@]host[:port][/path][?query][#fragment]". User info and
// the fragment are dropped; scheme and host compare without case.
std::expected<HttpUrl, UrlError> ParseHttpUrl(std::string_view url);

// The URL that a Location value names, relative to the URL that answered with it.
std::expected<HttpUrl, UrlError> ResolveLocation(const HttpUrl& base, std::string_view location);

}  // namespace app::http
