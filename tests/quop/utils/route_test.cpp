#include "quop/utils/route.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace quop {
namespace {

struct RouteCase {
  std::string name;
  std::string route;
  std::string topic;
  bool covered;
};
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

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
        RouteCase{"MeterRouteCoversItsService", "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
                  "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2", true},
        RouteCase{"MeterRouteMissesAnotherService", "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
                  "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:out_bin_switch/ad:2", false},
        RouteCase{"MeterRouteMissesAShorterTopic", "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
                  "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec", false},
        RouteCase{"AppRouteCoversTheCommand", "pt:j1/+/rt:app/rn:veltrun-zezire/ad:1",
                  "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1", true},
        RouteCase{"AppRouteMissesALongerTopic", "pt:j1/+/rt:app/rn:veltrun-zezire/ad:1",
                  "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1/x", false},
        RouteCase{"HashCoversTheParentLevel", "a/#", "a", true},
        RouteCase{"HashCoversDeeperLevels", "a/#", "a/b/c", true},
        RouteCase{"HashInTheMiddleCoversTheRest", "a/#/c", "a/x/y", true},
        RouteCase{"HashCoversTheEmptyTopic", "#", "", true},
        RouteCase{"HashCoversAnyTopic", "#", "a/b", true},
        RouteCase{"PlusNeedsItsLevel", "a/+", "a", false},
        RouteCase{"PlusCoversAnEmptyLevel", "a/+", "a/", true},
        RouteCase{"PlusCoversTheEmptyTopic", "+", "", true},
        RouteCase{"EmptyRouteCoversTheEmptyTopic", "", "", true},
        RouteCase{"EmptyRouteMissesATopic", "", "a", false},
        RouteCase{"RouteMissesTheEmptyTopic", "a", "", false},
        RouteCase{"TrailingSlashIsALevel", "a/b", "a/b/", false},
        RouteCase{"MatchingIsCaseSensitive", "A/b", "a/b", false},
        RouteCase{"PlusLeavesLaterLevelsToMatch", "a/+/c", "a/b/d", false},
        RouteCase{"LongerRouteMissesAShorterTopic", "a/b/c", "a/b", false}),
    testsupport::ByName());

TEST(SplitSegmentsTest, KeepsEmptySegments) {
  using Segments = std::vector<std::string_view>;
  EXPECT_EQ(SplitSegments(""), Segments{""});
  EXPECT_EQ(SplitSegments("/a//b/"), (Segments{"", "a", "", "b", ""}));
  EXPECT_EQ(SplitSegments("pt:j1/+"), (Segments{"pt:j1", "+"}));
}

}  // namespace
}  // namespace quop
