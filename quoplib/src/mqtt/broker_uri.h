// The broker's address as the transport is given it: "tcp://host:port", "mqtt://",
// "ssl://", "tls://", "mqtts://", "tcps://", or a bare "host:port". An IPv6 host is
// written in brackets; without a port, 1883 (8883 with TLS) is taken.
#pragma once

#include <string>

#include "quop/errors.h"

namespace quop::detail::mqtt {

struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
};

// Errors: "unsupported broker address scheme: <scheme>", "bad broker address: <uri>",
// "bad broker port: <uri>".
[[nodiscard]] Result<BrokerAddress> ParseBrokerUri(const std::string& uri);

}  // namespace quop::detail::mqtt
