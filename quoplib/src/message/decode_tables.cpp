/*
 * Builds the error texts for payload members; NotFound is MemberError with a fixed reason, so both
 * share one format.
 */
#include "message/decode_tables.h"

#include <string>
#include <utility>

namespace quop::detail::decode {

Error MemberError(std::string_view key, std::string_view what) {
  std::string text = "json: member \"";
  text.append(key).append("\": ").append(what);
  return Error(std::move(text));
}

Error NotFound(std::string_view key) { return MemberError(key, "not found"); }

}  // namespace quop::detail::decode
