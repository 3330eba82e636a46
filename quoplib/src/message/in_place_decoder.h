// The second way of NewMessageFromBytes, for what the tape cannot give exactly: a separate
// syntax check (which names the reason for a payload it refuses, and lets numbers of any
// magnitude and lone surrogate escapes count as JSON), then the members read in place with
// simdjson's on-demand front end. The value is decoded when its member is met if "val_t"
// is already known; otherwise the payload is read again and "val" looked up after the pass.
#pragma once

#include <string_view>

#include "quop/message/message.h"

namespace quop::detail::decode {

// The payload decoded in place, as NewMessageFromBytes describes. Throws only what
// allocating throws.
[[nodiscard]] Decoded DecodeInPlace(std::string_view payload);

}  // namespace quop::detail::decode
