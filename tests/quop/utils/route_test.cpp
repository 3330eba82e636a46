#include "quop/utils/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quop {
namespace {

struct RouteCase {
  std::string route;
  std::string topic;
  bool covered;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, MatchesTopic) {
  const RouteCase& c = GetParam();
  EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.covered);
  const auto route = SplitSegments(c.route);
  const auto topic = SplitSegments(c.topic);
  EXPECT_EQ(match(route, topic), c.covered);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2", true},
        RouteCase{"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:out_bin_switch/ad:2",
                  false},
        RouteCase{"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec", false},
        RouteCase{"pt:j1/+/rt:app/rn:veltrun-zezire/ad:1", "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1", true},
        RouteCase{"pt:j1/+/rt:app/rn:veltrun-zezire/ad:1", "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1/x", false},
        RouteCase{"a/#", "a", true},
        RouteCase{"a/#", "a/b/c", true},
        RouteCase{"a/#/c", "a/x/y", true},
        RouteCase{"#", "", true},
        RouteCase{"#", "a/b", true},
        RouteCase{"a/+", "a", false},
        RouteCase{"a/+", "a/", true},
        RouteCase{"+", "", true},
        RouteCase{"", "", true},
        RouteCase{"", "a", false},
        RouteCase{"a", "", false},
        RouteCase{"a/b", "a/b/", false},
        RouteCase{"A/b", "a/b", false},
        RouteCase{"a/+/c", "a/b/d", false},
        RouteCase{"a/b/c", "a/b", false}));

TEST(SplitSegmentsTest, KeepsEmptySegments) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(SplitSegments(""), Segments{""});
  EXPECT_EQ(SplitSegments("/a//b/"), (Segments{"", "a", "", "b", ""}));
  EXPECT_EQ(SplitSegments("pt:j1/+"), (Segments{"pt:j1", "+"}));
}

}  // namespace
}  // namespace quop
