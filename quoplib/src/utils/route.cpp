/*
 * Compares topics with routes segment by segment, where "+" stands for one segment and "#" for the
 * rest. match takes lists such as SplitSegments returns, while RouteIncludesTopic walks the texts
 * without building lists; a change to one must be made in the other.
 */
#include "quop/utils/route.h"

#include "utils/topic_segments.h"

namespace quop {

// The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view text) {
  std::vector<std::string_view> segments;
  for (SegmentCursor cursor(text); !cursor.done(); cursor.next()) segments.push_back(cursor.current());
  return segments;
}

bool match(std::span<const std::string_view> route, std::span<const std::string_view> topic) {
  while (true) {
    if (route.empty()) return topic.empty();
    // "#" also covers no segments at all: "a/#" matches "a", but "a/+" doesn't.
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
