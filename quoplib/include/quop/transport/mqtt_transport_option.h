// MqttConnectionConfigs: everything a transport needs to reach a broker, as one record
// (the input of NewMqttTransportFromConfigs and the connection pool's template).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "quop/errors.h"

namespace quop {

class MqttTransport;

// Called on the transport's network thread when an established connection drops; the
// transport then reconnects by itself. It must return quickly and must not throw.
using ConnectionLostHandler = std::function<void(MqttTransport& transport, const std::string& cause)>;

struct MqttConnectionConfigs {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  std::uint8_t SubQos = 0;
  std::uint8_t PubQos = 0;
  std::string GlobalTopicPrefix;
  int StartFailRetryCount = 0;  // n > 0: Start makes n-1 attempts; 0: until connected
  std::string CertDir;
  std::string PrivateKeyFileName;  // inside CertDir
  std::string CertFileName;        // inside CertDir
  bool IsAws = false;              // offer the application protocol "x-amzn-mqtt-ca"
  ConnectionLostHandler OnConnectionLost;  // empty: DefaultConnectionLostHandler
  // Unit of the pauses between connection attempts of Start (n*n units after attempt
  // n); zero: one second.
  std::chrono::milliseconds StartRetryPauseUnit{0};
};

// Puts DefaultConnectionLostHandler into the record's OnConnectionLost when it is empty.
void ApplyDefaults(MqttConnectionConfigs& configs);

// Logs "connection lost with MQTT broker . Error : <cause>" at error level.
void DefaultConnectionLostHandler(MqttTransport& transport, const std::string& cause);

}  // namespace quop
