/*
 * Splits a broker address into host, port and TLS flag by narrowing views over the caller's
 * string: the scheme goes first and settles TLS, trailing slashes follow, and the port is parted
 * from the host before it is parsed.
 */
#include "mqtt/broker_uri.h"

#include <charconv>
#include <string_view>

namespace quop::detail::mqtt {

Result<BrokerAddress> ParseBrokerUri(const std::string& uri) {
  std::string_view rest(uri);
  bool tls = false;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name == "ssl" || name == "tls" || name == "mqtts" || name == "tcps") {
      tls = true;
    } else if (name != "tcp" && name != "mqtt") {
      return Fail("unsupported broker address scheme: " + std::string(name));
    }
    rest.remove_prefix(scheme + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("bad broker address: " + uri);
    host = rest.substr(1, close - 1);
    if (rest.size() > close + 1 && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Fail("bad broker address: " + uri);
  // This default stands when the port text is empty, as in "broker" or "broker:".
  int number = tls ? 8883 : 1883;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Comparing `end` refuses trailing characters, so "1883x" fails although its digits parse.
    if (ec != std::errc() || end != port.data() + port.size() || number <= 0 || number > 65535) {
      return Fail("bad broker port: " + uri);
    }
  }
  return BrokerAddress{std::string(host), number, tls};
}

}  // namespace quop::detail::mqtt
