// Interface: one interface that a service offers on the hub, as listed in manifests and
// discovery records.
#pragma once

#include <string>
#include <tuple>

#include "quop/json/record.h"

namespace quop::quoptype {

struct Interface {
  std::string Type;       // interface type, e.g. "cmd.app.get_manifest"
  std::string MsgType;    // "cmd" or "evt"
  std::string ValueType;  // "val_t" of its messages
  std::string Version;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"intf_t", &Interface::Type}, Field{"msg_t", &Interface::MsgType},
                      Field{"val_t", &Interface::ValueType}, Field{"ver", &Interface::Version}};
  }

  friend bool operator==(const Interface&, const Interface&) = default;
};

}  // namespace quop::quoptype
