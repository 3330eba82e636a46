// The check every topic passes before anything is published on it.
#pragma once

#include <string_view>

#include "quop/errors.h"

namespace quop {

// Fails unless `topic` can be published on as it stands: not empty, at most 65,535
// bytes, valid UTF-8, without NUL and without the wildcards "+" and "#".
[[nodiscard]] Status ValidatePublishTopic(std::string_view topic);

}  // namespace quop
