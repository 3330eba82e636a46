/*
 * Supplies the default handler, which logs the cause of a lost MQTT connection, and installs it in
 * a configuration, replacing any handler set before.
 */
#include "quop/mqtt_transport_option.h"

#include <spdlog/spdlog.h>

namespace quop {

void defaultConnectionLastHandler(MqttTransport& /*transport*/, const std::string& cause) {
  spdlog::error("connection lost with MQTT broker . Error : {}", cause);
}

void applyDefaults(MqttConnectionConfigs& configs) { configs.connectionLostHandler = defaultConnectionLastHandler; }

}  // namespace quop
