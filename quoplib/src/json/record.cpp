#include "quop/json/record.h"

namespace quop::json::detail {

Error keyError(std::string_view key, const Error& cause) {
  return Error("json: key \"" + std::string(key) + "\": " + cause.Text());
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error rangeError(std::string_view raw, std::string_view type) {
  return Error("json: number " + std::string(raw) + " is out of range for a " + std::string(type));
}

}  // namespace quop::json::detail
