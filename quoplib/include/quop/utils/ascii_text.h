// Small tests on texts by their ASCII characters: case-blind equality (JSON keys, level
// names), blankness (topic prefixes, file names) and control characters (header values,
// texts from peers that go into logs, where the C1 controls of UTF-8 are escaped too).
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

// True when `text` holds, at `at`, a C1 control character (U+0080 to U+009F) in UTF-8:
// the bytes C2 80 to C2 9F. (A lone byte 0x80 to 0x9F is a continuation byte of another
// character, not a control.)
constexpr bool IsC1ControlAt(std::string_view text, std::size_t at) noexcept {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xc2 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

// `text` with every control character written as "\xNN", so that a text from a peer
// cannot end a log line or send escape sequences to a terminal: the ASCII ones (IsControl)
// and the C1 ones in UTF-8 (U+0080 to U+009F, such as CSI U+009B, written "\xc2\x9b").
inline std::string EscapeControl(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && !IsControl(text[first]) && !IsC1ControlAt(text, first)) ++first;
  if (first == text.size()) return std::string(text);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 8);
  const auto escape = [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  };
  for (std::size_t i = first; i < text.size(); ++i) {
    if (IsControl(text[i])) {
      escape(text[i]);
    } else if (IsC1ControlAt(text, i)) {
      escape(text[i]);
      escape(text[++i]);
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quop
