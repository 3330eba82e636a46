/*
 * Supplies a handler that logs the cause of a lost connection when the configuration has none,
 * keeping one already set.
 */
#include "quop/transport/mqtt_transport_option.h"

#include <spdlog/spdlog.h>

namespace quop {

void DefaultConnectionLostHandler(MqttTransport& /*transport*/, const std::string& cause) {
  spdlog::error("connection lost with MQTT broker . Error : {}", cause);
}

void ApplyDefaults(MqttConnectionConfigs& configs) {
  if (!configs.OnConnectionLost) configs.OnConnectionLost = DefaultConnectionLostHandler;
}

}  // namespace quop
