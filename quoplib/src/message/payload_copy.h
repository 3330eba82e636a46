// The padded copy of a payload that both readers of NewMessageFromBytes parse: simdjson
// reads a little past the end of its input. One buffer per thread, reused from payload
// to payload; only the calling thread may use the view it is given.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>

namespace quop::detail::decode {

// Payloads above this size leave no buffers behind once decoded.
inline constexpr std::size_t kRetainedBytes = 64 * 1024;

// The payload copied into this thread's buffer, zero padding behind it. The view holds
// until the next call on this thread.
simdjson::padded_string_view PaddedCopy(std::string_view payload);

// Frees this thread's buffer when it grew above kRetainedBytes.
void ReleaseLargeCopy();

}  // namespace quop::detail::decode
