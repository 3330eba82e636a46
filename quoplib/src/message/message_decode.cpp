// NewMessageFromBytes reads a payload one of two ways, over the same tables of members
// and value types (decode_tables.h):
// - from the tape (tape_decoder.h): one validating parse of the payload (UTF-8, grammar,
//   nesting), and the members read from there. Most payloads go this way.
// - in place (in_place_decoder.h), for what the tape cannot give exactly: the raw JSON
//   text of a value ("object" values, non-text items of text tables), integers that are
//   not plain 64-bit ones, payloads above 64 KiB (a tape takes several times their size),
//   and payloads the parse refuses (then a syntax check names the reason, and numbers of
//   any magnitude and lone surrogate escapes still count as JSON).
// Either way the first of repeated keys counts, and a payload gives the same message.
#include <exception>
#include <string>
#include <utility>

#include "message/in_place_decoder.h"
#include "message/tape_decoder.h"
#include "quop/message/message.h"

namespace quop {

Decoded NewMessageFromBytes(std::string_view payload) {
  // One result, filled in where it is returned to.
  Decoded decoded;
  try {
    if (!detail::decode::DecodeFromTape(payload, decoded)) decoded = detail::decode::DecodeInPlace(payload);
  } catch (const std::exception& e) {
    decoded = Decoded{nullptr, Error(std::string("json: ") + e.what())};
  }
  return decoded;
}

}  // namespace quop
