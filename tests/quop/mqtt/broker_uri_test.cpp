// The broker addresses the transport takes, their default ports, and the ones it refuses.
#include "quoplib/src/mqtt/broker_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quop::detail::mqtt {
namespace {

// Each row feeds one address to ParseBrokerUri. A filled host column means the row must parse and
// all three parts are compared, and an empty one means only the error text is.
TEST(BrokerUri, ReadsSchemeHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string uri;
    std::string host;  // empty: refused with `error`
    int port;
    bool tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:1884", "127.0.0.1", 1884, false, ""},
      {"mqtt://broker.local", "broker.local", 1883, false, ""},
      {"ssl://hub:8884/", "hub", 8884, true, ""},
      {"mqtts://hub", "hub", 8883, true, ""},
      {"localhost:1999", "localhost", 1999, false, ""},
      {"tcp://[::1]:1885", "::1", 1885, false, ""},
      {"tls://[fe80::1]", "fe80::1", 8883, true, ""},
      {"ws://hub:80", "", 0, false, "unsupported broker address scheme: ws"},
      {"tcp://:1883", "", 0, false, "bad broker address: tcp://:1883"},
      {"tcp://[::1:1883", "", 0, false, "bad broker address: tcp://[::1:1883"},
      {"tcp://hub:0", "", 0, false, "bad broker port: tcp://hub:0"},
      {"tcp://hub:65536", "", 0, false, "bad broker port: tcp://hub:65536"},
      {"tcp://hub:18x3", "", 0, false, "bad broker port: tcp://hub:18x3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto address = ParseBrokerUri(c.uri);
    // The continue is needed because a refused address holds no value for the checks below to
    // read.
    if (c.host.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(address) << address.error().Text();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->tls, c.tls);
  }
}

}  // namespace
}  // namespace quop::detail::mqtt
