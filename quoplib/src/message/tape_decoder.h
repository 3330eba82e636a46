// The first way of NewMessageFromBytes: one validating parse of the payload (UTF-8,
// grammar, nesting) into simdjson's tape, and the members read from there (the first of
// repeated keys counts).
#pragma once

#include <string_view>

#include "quop/message/message.h"

namespace quop::detail::decode {

// The payload decoded from the tape into `decoded`; false, with `decoded` left as it was,
// when the in-place reader must read it instead: a payload above kRetainedBytes, one the
// parse refuses or that is no object, the raw JSON text of a value ("object" values,
// non-text items of text tables), and integers that are not plain 64-bit ones. Throws only
// what allocating throws.
[[nodiscard]] bool DecodeFromTape(std::string_view payload, Decoded& decoded);

}  // namespace quop::detail::decode
