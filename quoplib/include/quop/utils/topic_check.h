// The check every topic passes before anything is published on it.
#pragma once

#include <string_view>

#include "quop/errors.h"

namespace quop {

// Fails unless `topic` can be published on as it stands: not empty, at most 65,535
// bytes, valid UTF-8, without NUL and without the wildcards "+" and "#".
[[nodiscard]] Status ValidatePublishTopic(std::string_view topic);

// Fails unless `filter` can be subscribed to: not empty, at most 65,535 bytes, valid
// UTF-8, without NUL, "+" only as a whole level and "#" only as the whole last level.
[[nodiscard]] Status ValidateTopicFilter(std::string_view filter);

}  // namespace quop
