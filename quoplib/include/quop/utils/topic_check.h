// The check every topic passes before anything is published on it. The MQTT session
// makes it once for every message it is to send (and for every message it receives);
// the transport and the app above it branch on the error's code instead of checking again.
#pragma once

#include <string_view>

#include "quop/errors.h"

namespace quop {

// Fails (InvalidTopic) unless `topic` can be published on as it stands: not empty, at
// most 65,535 bytes, valid UTF-8, without NUL and without the wildcards "+" and "#".
[[nodiscard]] Status ValidatePublishTopic(std::string_view topic);

// Fails unless `filter` can be subscribed to: not empty, at most 65,535 bytes, valid
// UTF-8, without NUL, "+" only as a whole level and "#" only as the whole last level.
[[nodiscard]] Status ValidateTopicFilter(std::string_view filter);

}  // namespace quop
