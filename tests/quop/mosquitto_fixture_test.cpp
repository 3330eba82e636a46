// The broker fixture itself: later tests rely on a restart keeping the port and on the
// peer seeing its own traffic.
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/tls_fixture.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using std::chrono::seconds;

TEST_F(MosquittoTest, PeerRoundTripSurvivesRestartOnSamePort) {
  const int port = broker.Port();
  {
    MqttPeer peer(broker.Uri());
    ASSERT_TRUE(peer.Subscribe("fixture/#"));
    ASSERT_TRUE(peer.Publish("fixture/a", "one"));
    const auto got = peer.WaitForMessages("fixture/a", 1, seconds(5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "one");
  }

  broker.Restart();
  EXPECT_EQ(broker.Port(), port);
  MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe("fixture/#"));
  ASSERT_TRUE(peer.Publish("fixture/b", "two"));
  EXPECT_EQ(peer.WaitForMessages("fixture/b", 1, seconds(5)).size(), 1u);

  broker.Stop();
  EXPECT_FALSE(broker.Running());
  EXPECT_THROW(MqttPeer(broker.Uri()), std::runtime_error);
}

// The TLS listener refuses a plain MQTT connection (the TLS handshake itself is tested
// with the transport, which holds the client certificate).
TEST(TlsBrokerTest, StartsWithGeneratedCertificatesAndRefusesPlainClients) {
  TlsBroker tls;
  EXPECT_TRUE(tls.broker.Running());
  EXPECT_THROW(MqttPeer(tls.broker.Uri()), std::runtime_error);
}

}  // namespace
}  // namespace testsupport
