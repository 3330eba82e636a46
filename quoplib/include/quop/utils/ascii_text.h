// Small tests on texts by their ASCII characters: case-blind equality (JSON keys, level
// names), blankness (topic prefixes, file names) and control characters (header values,
// texts from peers that go into logs).
#pragma once

#include <string>
#include <string_view>

namespace quop {

// True when `a` and `b` are equal once ASCII upper-case letters are taken as lower case;
// other bytes must match exactly.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when `text` holds nothing but spaces, tabs, line feeds, vertical tabs, form feeds
// and carriage returns (or nothing at all).
constexpr bool IsBlank(std::string_view text) noexcept {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// True for the ASCII control characters: below 0x20 (line ends and tabs included) and DEL.
constexpr bool IsControl(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// True when `text` holds a control character anywhere.
constexpr bool HoldsControl(std::string_view text) noexcept {
  for (const char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

// `text` with every control character written as "\xNN", so that a text from a peer
// cannot end a log line or send escape sequences to a terminal.
inline std::string EscapeControl(std::string_view text) {
  if (!HoldsControl(text)) return std::string(text);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(c)) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quop
