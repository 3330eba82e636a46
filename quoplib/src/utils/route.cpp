#include "quop/utils/route.h"

namespace quop {
namespace {

// Walks the "/"-separated segments of a text without copying them. A text always has at
// least one segment (the empty text has one empty segment).
class SegmentCursor {
 public:
  explicit SegmentCursor(std::string_view text) : text_(text) { load(); }

  bool done() const noexcept { return done_; }
  std::string_view current() const noexcept { return current_; }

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

}  // namespace

std::vector<std::string_view> SplitSegments(std::string_view text) {
  std::vector<std::string_view> segments;
  for (SegmentCursor cursor(text); !cursor.done(); cursor.next()) segments.push_back(cursor.current());
  return segments;
}

bool match(std::span<const std::string_view> route, std::span<const std::string_view> topic) {
  while (true) {
    if (route.empty()) return topic.empty();
    if (topic.empty()) return route.front() == "#";
    if (route.front() == "#") return true;
    if (route.front() != "+" && route.front() != topic.front()) return false;
    route = route.subspan(1);
    topic = topic.subspan(1);
  }
}

// The same steps as match, on segments taken one at a time from the texts.
bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  SegmentCursor r(route);
  SegmentCursor t(topic);
  while (true) {
    if (r.done()) return t.done();
    if (t.done()) return r.current() == "#";
    if (r.current() == "#") return true;
    if (r.current() != "+" && r.current() != t.current()) return false;
    r.next();
    t.next();
  }
}

}  // namespace quop
