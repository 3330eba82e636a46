// The run of bytes inside a JSON string that needs no attention: neither the closing
// quote, nor a backslash, nor a control character (and, for the writer, nothing outside
// ASCII). Eight bytes are tested at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quop::json::detail {

enum class NonAscii { Plain, Stops };

template <NonAscii kNonAscii>
constexpr bool IsStop(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || (kNonAscii == NonAscii::Stops && c >= 0x80);
}

// Length of the leading run of `text` in which no byte is a stop.
template <NonAscii kNonAscii>
[[gnu::always_inline]] inline std::size_t PlainRunLength(std::string_view text) {
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Marks the high bit of every byte that is zero; a byte above a marked one may be
    // marked too, so only the lowest mark counts.
    const auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
    for (; at + 8 <= text.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      std::uint64_t stops = ((word - kOnes * 0x20) & ~word & kHighBits) | zeroBytes(word ^ (kOnes * '"')) |
                            zeroBytes(word ^ (kOnes * '\\'));
      if constexpr (kNonAscii == NonAscii::Stops) stops |= word & kHighBits;
      if (stops != 0) return at + static_cast<std::size_t>(std::countr_zero(stops) / 8);
    }
  }
  while (at < text.size() && !IsStop<kNonAscii>(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace quop::json::detail
