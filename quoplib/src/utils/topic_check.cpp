/*
 * Checks publish topics and topic filters and reports the first broken rule. Both must be
 * non-empty, within the length limit, free of NUL and well-formed UTF-8. A publish topic may hold
 * no wildcard, while a filter may hold them as whole levels, which is checked level by level. Only
 * the publish errors carry ErrorCode::InvalidTopic.
 */
#include "quop/utils/topic_check.h"

#include <cstdint>
#include <string>

namespace quop {
namespace {

// The most that the two-byte length of an MQTT string can express; it counts bytes, not
// characters.
constexpr std::size_t kMaxTopicBytes = 65535;

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    // The smallest code point that needs `length` bytes. The bytes C0 80 decode to 0, which is
    // below 0x80, so they are refused as an overlong form.
    std::uint32_t lowest = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, lowest = 0x80, point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, lowest = 0x800, point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, lowest = 0x10000, point = lead & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before the loop would read past it.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      point = (point << 6) | (next & 0x3F);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

Status ValidatePublishTopic(std::string_view topic) {
  if (topic.empty()) return Fail("invalid publish topic: empty", ErrorCode::InvalidTopic);
  if (topic.size() > kMaxTopicBytes) {
    return Fail("invalid publish topic: " + std::to_string(topic.size()) + " bytes, at most 65535 allowed",
                ErrorCode::InvalidTopic);
  }
  if (topic.find('\0') != std::string_view::npos) {
    return Fail("invalid publish topic: contains NUL", ErrorCode::InvalidTopic);
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Fail("invalid publish topic: contains a wildcard", ErrorCode::InvalidTopic);
  }
  if (!isValidUtf8(topic)) return Fail("invalid publish topic: not valid UTF-8", ErrorCode::InvalidTopic);
  return {};
}

Status ValidateTopicFilter(std::string_view filter) {
  if (filter.empty()) return Fail("invalid topic filter: empty");
  if (filter.size() > kMaxTopicBytes) {
    return Fail("invalid topic filter: " + std::to_string(filter.size()) + " bytes, at most 65535 allowed");
  }
  if (filter.find('\0') != std::string_view::npos) return Fail("invalid topic filter: contains NUL");
  if (!isValidUtf8(filter)) return Fail("invalid topic filter: not valid UTF-8");
  std::string_view rest = filter;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view level = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // "#" and "a/#" pass; "a/#/b" and "a/b#" fail.
    if (level.find('#') != std::string_view::npos && (level != "#" || !last)) {
      return Fail("invalid topic filter: \"#\" only as the whole last level");
    }
    if (level.find('+') != std::string_view::npos && level != "+") {
      return Fail("invalid topic filter: \"+\" only as a whole level");
    }
    if (last) return {};
    // After a trailing slash `rest` is empty, and the next pass accepts it as an empty last level,
    // as in "a/".
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace quop
