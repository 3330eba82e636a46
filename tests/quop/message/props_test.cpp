#include "quop/message/props.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quop {
namespace {

// One step on a table: set a name's text (insert_or_assign), set it through operator[],
// or erase it.
struct Step {
  enum Kind { Set, Index, Erase } kind;
  std::string name;
  std::string text{};
};

struct ScriptCase {
  std::string name;
  std::vector<Step> steps;
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::pair<std::string, std::string>> entries(const Props& props) {
  return {props.begin(), props.end()};
}
std::vector<std::pair<std::string, std::string>> entries(const std::map<std::string, std::string>& map) {
  return {map.begin(), map.end()};
}

class PropsScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// Each step leaves the table as it leaves a std::map of strings: the same entries in the
// same order, the same answers to find and count, and the same result of each step.
TEST_P(PropsScriptTest, ActsAsAMapOfStrings) {
  Props props;
  std::map<std::string, std::string> model;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.name);
    switch (step.kind) {
      case Step::Set: {
        const bool added = props.insert_or_assign(step.name, step.text).second;
        EXPECT_EQ(added, model.insert_or_assign(step.name, step.text).second);
        break;
      }
      case Step::Index:
        props[step.name] = step.text;
        model[step.name] = step.text;
        break;
      case Step::Erase:
        EXPECT_EQ(props.erase(step.name), model.erase(step.name));
        break;
    }
    ASSERT_EQ(entries(props), entries(model));
    EXPECT_EQ(props.size(), model.size());
    EXPECT_EQ(props.empty(), model.empty());
    for (const auto& [name, text] : model) {
      ASSERT_NE(props.find(name), props.end());
      EXPECT_EQ(props.find(name)->second, text);
      EXPECT_EQ(props.at(name), text);
    }
    EXPECT_EQ(props.find("~absent"), props.end());
    EXPECT_EQ(props.count("~absent"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PropsScriptTest,
    ::testing::Values(
        ScriptCase{"InOrder", {{Step::Set, "a", "1"}, {Step::Set, "b", "2"}, {Step::Set, "c", "3"}, {Step::Set, "d", "4"}}},
        ScriptCase{"Reversed", {{Step::Set, "d", "4"}, {Step::Set, "c", "3"}, {Step::Set, "b", "2"}, {Step::Set, "a", "1"}}},
        // Replacing a text keeps one entry, in the table held inside and on the heap.
        ScriptCase{"ReplaceInside", {{Step::Set, "unit", "W"}, {Step::Set, "unit", "kWh"}, {Step::Index, "unit", "Wh"}}},
        ScriptCase{"ReplaceOnHeap",
                   {{Step::Set, "m", "1"}, {Step::Set, "a", "2"}, {Step::Set, "z", "3"}, {Step::Set, "a", "4"},
                    {Step::Index, "m", "5"}, {Step::Index, "b", "6"}}},
        // Growing past the entries held inside, from the front, the middle and the back.
        ScriptCase{"GrowAtFront", {{Step::Set, "b", "1"}, {Step::Set, "c", "2"}, {Step::Set, "a", "3"}}},
        ScriptCase{"GrowInMiddle", {{Step::Set, "a", "1"}, {Step::Set, "c", "2"}, {Step::Set, "b", "3"}}},
        ScriptCase{"GrowAtBack", {{Step::Set, "a", "1"}, {Step::Set, "b", "2"}, {Step::Index, "c", "3"}}},
        ScriptCase{"EraseInside",
                   {{Step::Set, "a", "1"}, {Step::Set, "b", "2"}, {Step::Erase, "a"}, {Step::Erase, "a"},
                    {Step::Set, "c", "3"}, {Step::Erase, "c"}, {Step::Erase, "b"}, {Step::Set, "d", "4"}}},
        ScriptCase{"EraseOnHeapToEmptyAndRefill",
                   {{Step::Set, "a", "1"}, {Step::Set, "b", "2"}, {Step::Set, "c", "3"}, {Step::Erase, "b"},
                    {Step::Erase, "a"}, {Step::Erase, "c"}, {Step::Set, "e", "5"}, {Step::Set, "d", "4"},
                    {Step::Set, "f", "6"}}},
        // Names compare as bytes, as std::string does; texts longer than a string holds inline.
        ScriptCase{"BytesAndLongTexts",
                   {{Step::Set, "\xc3\xa9", "e"}, {Step::Set, "Z", std::string(40, 'z')},
                    {Step::Set, "", "empty name"}, {Step::Set, "unit", std::string(100, 'w')}}}),
    [](const auto& param) { return param.param.name; });

TEST(PropsTest, BuildsFromAListKeepingTheFirstOfRepeatedNames) {
  const Props props{{"b", "1"}, {"a", "2"}, {"b", "3"}};
  const std::map<std::string, std::string> model{{"b", "1"}, {"a", "2"}, {"b", "3"}};
  EXPECT_EQ(entries(props), entries(model));
}

TEST(PropsTest, AtThrowsForAMissingName) {
  const Props props{{"a", "1"}};
  EXPECT_THROW((void)props.at("b"), std::out_of_range);
}

// Tables with the same entries are equal wherever they hold them.
TEST(PropsTest, EqualityIsByEntries) {
  Props grown{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  grown.erase("c");
  EXPECT_EQ(grown, (Props{{"a", "1"}, {"b", "2"}}));
  EXPECT_NE(grown, (Props{{"a", "1"}, {"b", "3"}}));
  EXPECT_NE(grown, (Props{{"a", "1"}}));
}

TEST(PropsTest, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  for (const Props& original : {Props{{"a", "1"}}, Props{{"a", "1"}, {"b", "2"}, {"c", std::string(40, 'c')}}}) {
    SCOPED_TRACE(original.size());
    Props copy = original;
    copy.insert_or_assign("a", "changed");
    EXPECT_EQ(original.at("a"), "1");

    Props source = original;
    Props moved = std::move(source);
    EXPECT_EQ(moved, original);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a table moved from is left empty
    EXPECT_EQ(source.begin(), source.end());

    Props assigned{{"x", "9"}};
    Props from = original;
    assigned = std::move(from);
    EXPECT_EQ(assigned, original);
    EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move)
    from.insert_or_assign("y", "reused");
    EXPECT_EQ(entries(from), (std::vector<std::pair<std::string, std::string>>{{"y", "reused"}}));
  }
}

}  // namespace
}  // namespace quop
