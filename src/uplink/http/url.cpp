/*
 * Splits an absolute http or https URL into the parts a request needs, and turns a redirect's
 * Location into such a URL. ResolveLocation completes a relative value with the scheme, origin or
 * path of the base and hands the text to ParseHttpUrl, so a redirect target passes the same checks
 * as a first URL. Failures come back as a UrlError, whose flag tells an unsupported scheme from
 * malformed text. No state is shared between calls.
 */
#include "src/uplink/http/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "quop/utils/ascii_text.h"

namespace app::http {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::unexpected<UrlError> malformed(std::string text) { return std::unexpected(UrlError{false, std::move(text)}); }

// The scheme before "://", or empty when the text does not start with one.
std::string_view schemeOf(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  const std::string_view scheme = url.substr(0, end);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool hostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// Resolves "." and ".." segments of an absolute path.
std::string withoutDotSegments(std::string_view path) {
  // Each segment keeps its leading slash, so ".." is undone by cutting at the last '/'. Example:
  // "/a/b/../c" collects "/a/b", is cut back to "/a" and ends as "/a/c".
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    // Starts behind the segment's own slash; a search from `at` would find that slash again and
    // the loop would not advance.
    std::size_t next = path.find('/', at + 1);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view segment = path.substr(at, next - at);  // "/name"
    if (segment == "/..") {
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      // A final dot segment names a folder, so its slash stays: "/a/b/.." becomes "/a/".
      if (next == path.size()) out += '/';
    } else if (segment == "/.") {
      if (next == path.size()) out += '/';
    } else {
      out += segment;
    }
    at = next;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string HttpUrl::Origin() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host.find(':') != std::string::npos ? "[" + host + "]" : host,
                     port);
}

std::string HttpUrl::HostHeader() const {
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port == (tls ? 443 : 80)) return name;
  return fmt::format("{}:{}", name, port);
}

std::expected<HttpUrl, UrlError> ParseHttpUrl(std::string_view url) {
  if (quop::HoldsControl(url) || url.find(' ') != std::string_view::npos) {
    return malformed("the URL holds a blank or a control character");
  }
  const std::string_view scheme = schemeOf(url);
  if (scheme.empty()) return malformed("not an absolute URL");
  HttpUrl parsed;
  const std::string lowerScheme = lowerCase(scheme);
  if (lowerScheme == "https") {
    parsed.tls = true;
  } else if (lowerScheme != "http") {
    return std::unexpected(UrlError{true, fmt::format("unsupported protocol \"{}\"", scheme)});
  }

  std::string_view rest = url.substr(scheme.size() + 3);
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return malformed("unclosed bracket in the host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return malformed("junk after the host");
    if (!after.empty()) port = after.substr(1);
    const auto ipv6Character = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; };
    if (host.empty() || !std::ranges::all_of(host, ipv6Character)) {
      return malformed("bad IPv6 address");
    }
  } else {
    // The first colon ends a host without brackets, so a bare "::1" leaves an empty host and
    // fails.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return malformed("no host");
    if (!std::ranges::all_of(host, hostCharacter)) return malformed("bad host name");
  }

  parsed.host = host;
  parsed.port = parsed.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "80x" stops early and fails. 65536 fits `value` but is
    // refused here, before the cast to 16 bits would turn it into 0.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return malformed("bad port number");
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }
  parsed.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return parsed;
}

std::expected<HttpUrl, UrlError> ResolveLocation(const HttpUrl& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return malformed("empty location");
  if (!schemeOf(location).empty()) return ParseHttpUrl(location);
  const std::string scheme = base.tls ? "https:" : "http:";
  // Must come before the test for a single slash, which would take "//h/x" for a path on the old
  // host.
  if (location.starts_with("//")) return ParseHttpUrl(scheme + std::string(location));

  const std::string origin = base.Origin();
  std::string_view basePath = base.target;
  basePath = basePath.substr(0, basePath.find('?'));
  std::string target;
  if (location.starts_with('/')) {
    target = location;
  } else if (location.starts_with('?') || location.starts_with('#')) {
    target = std::string(basePath) + std::string(location);
  } else {
    // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c". The base's
    // query is already cut off, so a slash inside it cannot be picked.
    target = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(location);
  }
  // Dot segments are resolved in the path only; a query such as "?p=/../x" has to stay as it is.
  const auto queryAt = target.find_first_of("?#");
  target = withoutDotSegments(std::string_view(target).substr(0, queryAt)) +
           (queryAt == std::string::npos ? std::string() : target.substr(queryAt));
  return ParseHttpUrl(origin + target);
}

}  // namespace app::http
