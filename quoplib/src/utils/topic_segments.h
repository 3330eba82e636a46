// Walks the "/"-separated segments of a topic or route without copying them. A text
// always has at least one segment (the empty text has one empty segment); empty segments
// are kept.
#pragma once

#include <cstddef>
#include <string_view>

namespace quop {

class SegmentCursor {
 public:
  explicit SegmentCursor(std::string_view text) noexcept : text_(text) { load(); }

  bool done() const noexcept { return done_; }
  std::string_view current() const noexcept { return current_; }
  // Where the current segment starts in the text.
  std::size_t offset() const noexcept { return start_; }

  void next() noexcept {
    if (end_ == std::string_view::npos) {
      done_ = true;
      return;
    }
    start_ = end_ + 1;
    load();
  }

 private:
  void load() noexcept {
    end_ = text_.find('/', start_);
    current_ = text_.substr(start_, end_ == std::string_view::npos ? std::string_view::npos : end_ - start_);
  }

  std::string_view text_;
  std::string_view current_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

}  // namespace quop
