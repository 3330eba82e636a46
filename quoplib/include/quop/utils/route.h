// Route matching: whether a subscription route, which may hold the MQTT wildcards "+"
// (exactly one segment, an empty one included) and "#" (all remaining segments, none
// included), covers a concrete topic. Segments compare exactly and case-sensitively.
//
// Pure functions; any thread may call them.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace quop {

// Splits both texts at every "/" (empty segments kept) and applies match.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// The segments of a topic or route split at every "/", empty ones kept; views into `text`.
std::vector<std::string_view> SplitSegments(std::string_view text);

// The matching step on split lists: an empty route covers only an empty topic; "#"
// covers any remainder; "+" or an equal segment moves on to the next segment of both.
bool match(std::span<const std::string_view> route, std::span<const std::string_view> topic);

}  // namespace quop
