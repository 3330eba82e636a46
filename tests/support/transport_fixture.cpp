/*
 * Supplies the same quick retry settings in two forms: as a record for tests that build their own
 * transport, and through setters on one that is started here.
 */
#include "tests/support/transport_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace testsupport {

quop::MqttConnectionConfigs TestConfigs(const std::string& uri, const std::string& clientId) {
  quop::MqttConnectionConfigs configs;
  configs.ServerURI = uri;
  configs.ClientID = clientId;
  configs.CleanSession = true;
  configs.SubQos = 1;
  configs.PubQos = 1;
  configs.StartFailRetryCount = 2;
  configs.StartRetryPauseUnit = std::chrono::milliseconds(1);
  return configs;
}

std::shared_ptr<quop::MqttTransport> StartedTransport(const std::string& uri, const std::string& clientId) {
  auto transport = quop::NewMqttTransport(uri, clientId, "", "", true, 1, 1);
  // The retry settings are made before Start so that they apply to it.
  transport->SetStartFailRetryCount(2);
  transport->SetStartRetryPauseUnit(std::chrono::milliseconds(1));
  auto started = transport->Start();
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(started) << "transport " << clientId << " did not start: " << (started ? "" : started.error().Text());
  return transport;
}

}  // namespace testsupport
