/*
 * Builds two error texts: one puts a key in front of its cause, the other quotes an out-of-range
 * number.
 */
#include "quop/json/record.h"

namespace quop::json::detail {

Error keyError(std::string_view key, const Error& cause) {
  return Error("json: key \"" + std::string(key) + "\": " + cause.Text());
}

Error rangeError(std::string_view raw, std::string_view type) {
  return Error("json: number " + std::string(raw) + " is out of range for a " + std::string(type));
}

}  // namespace quop::json::detail
