// InlineText: a text that keeps up to kInlineCapacity characters inside itself.
//
// A message's type, creation time and UID are 16 to 36 characters, past what a std::string
// holds without allocating; held as InlineText they cost no allocation of their own when a
// message is decoded or built. Longer text goes to the heap. The text reads as a
// std::string_view, compares, orders and prints like a std::string, and is always followed
// by a '\0'.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quop {

namespace detail {

// The first and the last N bytes of `count` (N to 2N), all read before any is written.
template <std::size_t N>
void CopyEnds(char* to, const char* from, std::size_t count) noexcept {
  char head[N], tail[N];
  std::memcpy(head, from, N);
  std::memcpy(tail, from + count - N, N);
  std::memcpy(to, head, N);
  std::memcpy(to + count - N, tail, N);
}

// memmove of up to 48 bytes without a call: every byte is read before any is written, so
// `from` may overlap `to`.
inline void CopyShort(char* to, const char* from, std::size_t count) noexcept {
  if (count > 32) {
    // The first 32 and the last 16.
    char head[32], tail[16];
    std::memcpy(head, from, 32);
    std::memcpy(tail, from + count - 16, 16);
    std::memcpy(to, head, 32);
    std::memcpy(to + count - 16, tail, 16);
  } else if (count >= 16) {
    CopyEnds<16>(to, from, count);
  } else if (count >= 8) {
    CopyEnds<8>(to, from, count);
  } else if (count >= 4) {
    CopyEnds<4>(to, from, count);
  } else if (count > 0) {
    // The first, the middle and the last byte.
    const char first = from[0], middle = from[count / 2], last = from[count - 1];
    to[0] = first;
    to[count / 2] = middle;
    to[count - 1] = last;
  }
}

}  // namespace detail

class InlineText;

// Text of another type that reads as a std::string_view: a std::string, a view, a literal.
template <class T>
concept OtherText = std::convertible_to<const T&, std::string_view> && !std::same_as<T, InlineText>;

class InlineText {
 public:
  static constexpr std::size_t kInlineCapacity = 47;

  InlineText() noexcept { inline_[0] = '\0'; }
  InlineText(std::string_view text) : InlineText() { assign(text); }
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) : InlineText(other.view()) {}
  // A text moved from is left empty.
  InlineText(InlineText&& other) noexcept : InlineText() { take(other); }
  ~InlineText() { release(); }

  InlineText& operator=(const InlineText& other) { return assign(other.view()); }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InlineText& operator=(std::string_view text) { return assign(text); }
  InlineText& operator=(const char* text) { return assign(text); }
  InlineText& operator=(const std::string& text) { return assign(text); }

  // `text` may be a part of this text. On failure to allocate the text is left as it was.
  InlineText& assign(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      char* heap = onHeap() ? heap_.data : nullptr;
      detail::CopyShort(inline_, text.data(), text.size());
      inline_[text.size()] = '\0';
      delete[] heap;
    } else if (onHeap() && text.size() <= heap_.capacity) {
      std::memmove(heap_.data, text.data(), text.size());
      heap_.data[text.size()] = '\0';
    } else {
      char* grown = new char[text.size() + 1];
      std::memcpy(grown, text.data(), text.size());
      grown[text.size()] = '\0';
      release();
      heap_ = {grown, text.size()};
    }
    size_ = text.size();
    return *this;
  }

  void clear() noexcept {
    release();
    size_ = 0;
    inline_[0] = '\0';
  }

  const char* data() const noexcept { return onHeap() ? heap_.data : inline_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }

  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  explicit operator std::string() const { return str(); }

  // One comparison serves texts, std::strings, views and literals on either side.
  friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const InlineText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

  // Joined with other text, as std::strings join.
  template <OtherText T>
  friend std::string operator+(const InlineText& a, const T& b) {
    return join(a.view(), b);
  }
  template <OtherText T>
  friend std::string operator+(const T& a, const InlineText& b) {
    return join(a, b.view());
  }
  friend std::string operator+(const InlineText& a, const InlineText& b) { return join(a.view(), b.view()); }

  friend std::ostream& operator<<(std::ostream& out, const InlineText& text) { return out << text.view(); }

 private:
  bool onHeap() const noexcept { return size_ > kInlineCapacity; }

  static std::string join(std::string_view a, std::string_view b) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    return joined.append(a).append(b);
  }

  // Frees the heap text; the text must then be set.
  void release() noexcept {
    if (onHeap()) delete[] heap_.data;
    size_ = 0;
  }

  // Takes `other`'s text, which is left empty; this text holds none.
  void take(InlineText& other) noexcept {
    if (other.onHeap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, other.size_ + 1);
    }
    size_ = std::exchange(other.size_, 0);
    other.inline_[0] = '\0';
  }

  struct Heap {
    char* data;
    std::size_t capacity;
  };

  std::size_t size_ = 0;
  union {
    char inline_[kInlineCapacity + 1];
    Heap heap_;
  };
};

}  // namespace quop

template <>
struct fmt::formatter<quop::InlineText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quop::InlineText& text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
