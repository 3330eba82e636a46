// Transports for tests: short waits (1 s delivery time-out, one connection attempt
// with a 1 ms pause), QoS 1, clean session.
#pragma once

#include <memory>
#include <string>

#include "quop/transport/mqtt_transport.h"
#include "quop/transport/mqtt_transport_option.h"

namespace testsupport {

// A configuration record with the short test waits; the rest as a caller sets it.
quop::MqttConnectionConfigs TestConfigs(const std::string& uri, const std::string& clientId);

// A transport on `uri`, started; a failed start is a test failure (the transport is
// returned anyway).
std::shared_ptr<quop::MqttTransport> StartedTransport(const std::string& uri, const std::string& clientId);

}  // namespace testsupport
