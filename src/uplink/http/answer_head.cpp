#include "src/uplink/http/answer_head.h"

#include <algorithm>
#include <cstdint>

#include "quop/utils/ascii_text.h"

namespace app::http {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A run of digits as seconds, saturating at the cap; nothing for anything else (an HTTP
// date, a sign, an empty value).
std::optional<std::chrono::seconds> delaySeconds(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr std::int64_t cap = AnswerHead::kMaxRetryAfter.count();
  std::int64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), cap);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

void AnswerHead::Feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = AnswerHead();
    // "HTTP/1.1 200 OK": the version, the code of three digits, then the reason.
    const auto codeAt = line.find(' ');
    if (codeAt == std::string_view::npos) return;
    const std::string_view rest = line.substr(codeAt + 1);
    // A status code is three digits, the first of them 1 to 9.
    if (rest.size() < 3 || rest[0] == '0') return;
    long code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return;
      code = code * 10 + (rest[i] - '0');
    }
    status_ = code;
    reason_ = std::string(trimmed(rest.substr(3)));
    return;
  }
  if (trimmed(line).empty()) {
    complete_ = status_ >= 200;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (quop::EqualsIgnoringCase(trimmed(line.substr(0, colon)), "retry-after")) {
    retryAfter_ = delaySeconds(trimmed(line.substr(colon + 1)));
  }
}

}  // namespace app::http
