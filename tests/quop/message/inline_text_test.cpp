#include "quop/message/inline_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <compare>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quop {
namespace {

constexpr std::size_t kInside = InlineText::kInlineCapacity;

// One step on a text: set it from other text (through assign, copy or move), set it to a
// part of itself, or clear it.
struct Step {
  enum Kind { Assign, CopyAssign, MoveAssign, PartOfItself, Clear } kind;
  std::string text{};
  std::size_t from = 0;
  std::size_t count = 0;
};

struct ScriptCase {
  std::string name;
  std::vector<Step> steps;
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class InlineTextScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// After each step the text holds what a std::string given the same steps holds, ended by
// a '\0', and a copy of it is equal and independent.
TEST_P(InlineTextScriptTest, HoldsWhatAStringHolds) {
  InlineText text;
  std::string model;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << step.kind << " to a size of " << model.size());
    switch (step.kind) {
      case Step::Assign:
        text = step.text;
        model = step.text;
        break;
      case Step::CopyAssign: {
        const InlineText other(step.text);
        text = other;
        EXPECT_EQ(other, step.text);
        model = step.text;
        break;
      }
      case Step::MoveAssign: {
        InlineText other(step.text);
        text = std::move(other);
        EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move): a text moved from is left empty
        EXPECT_STREQ(other.c_str(), "");
        model = step.text;
        break;
      }
      case Step::PartOfItself:
        text.assign(text.view().substr(step.from, step.count));
        model = model.substr(step.from, step.count);
        break;
      case Step::Clear:
        text.clear();
        model.clear();
        break;
    }
    ASSERT_EQ(text.view(), model);
    EXPECT_EQ(text.size(), model.size());
    EXPECT_EQ(text.empty(), model.empty());
    EXPECT_EQ(text.c_str()[text.size()], '\0');
    EXPECT_EQ(std::string(text.begin(), text.end()), model);

    InlineText copy = text;
    EXPECT_EQ(copy, text);
    copy = "changed";
    EXPECT_EQ(text.view(), model);
  }
}

const std::string kLong(kInside + 1, 'L');
const std::string kLonger(3 * kInside, 'M');
const std::string kFull(kInside, 'F');
const std::string kMixed = std::string("0123456789") + std::string(kInside, 'x') + "abcdefghij";

INSTANTIATE_TEST_SUITE_P(
    Scripts, InlineTextScriptTest,
    ::testing::Values(
        // Texts held inside up to the last character that fits, and on the heap past it.
        ScriptCase{"Boundary", {{Step::Assign, kFull}, {Step::Assign, kLong}, {Step::Assign, kFull}, {Step::Assign, ""}}},
        // On the heap the room is used again for shorter text and grows for longer text.
        ScriptCase{"OnTheHeap",
                   {{Step::Assign, kLonger}, {Step::Assign, kLong}, {Step::Assign, kLonger}, {Step::Assign, kLonger + "+"},
                    {Step::Assign, "back inside"}}},
        ScriptCase{"CopiesAndMoves",
                   {{Step::CopyAssign, "short"}, {Step::CopyAssign, kLonger}, {Step::MoveAssign, kLong},
                    {Step::MoveAssign, "short"}, {Step::MoveAssign, kLonger}, {Step::CopyAssign, ""}}},
        // A part of the text itself, overlapping it, inside, on the heap and from one to the other.
        ScriptCase{"PartOfItself",
                   {{Step::Assign, "0123456789"}, {Step::PartOfItself, "", 2, 5}, {Step::Assign, kMixed},
                    {Step::PartOfItself, "", 1, kMixed.size() - 2}, {Step::PartOfItself, "", 3, 20},
                    {Step::Assign, kMixed}, {Step::PartOfItself, "", 0, kInside + 3}, {Step::PartOfItself, "", 0, 0}}},
        ScriptCase{"ClearAndRefill",
                   {{Step::Assign, kLonger}, {Step::Clear}, {Step::Assign, "x"}, {Step::Clear}, {Step::Assign, kLong}}},
        // Bytes are kept as they are, '\0' among them.
        ScriptCase{"Bytes", {{Step::Assign, std::string("a\0b\xff", 4)}, {Step::Assign, std::string(kInside + 5, '\0')}}}),
    [](const auto& param) { return param.param.name; });

// Every count the short copy takes, into a separate buffer and overlapping its source on
// either side, gives what memmove gives.
TEST(InlineTextTest, TheShortCopyMovesAsMemmoveDoes) {
  constexpr std::size_t kMost = 48;
  constexpr std::size_t kRoom = 3 * kMost;
  std::string original(kRoom, '\0');
  for (std::size_t i = 0; i < kRoom; ++i) original[i] = static_cast<char>('!' + i % 90);
  for (std::size_t count = 0; count <= kMost; ++count) {
    for (const std::size_t from : {std::size_t{0}, std::size_t{5}, kMost, kMost + 7}) {
      for (const std::size_t to : {std::size_t{0}, std::size_t{3}, kMost, 2 * kMost}) {
        SCOPED_TRACE(::testing::Message() << count << " bytes from " << from << " to " << to);
        std::string copied = original;
        std::string moved = original;
        detail::CopyShort(copied.data() + to, copied.data() + from, count);
        std::memmove(moved.data() + to, moved.data() + from, count);
        ASSERT_EQ(copied, moved);
      }
    }
  }
}

// Texts compare and order as std::strings do, whatever holds them and on either side.
TEST(InlineTextTest, ComparesAndOrdersAsStrings) {
  const std::vector<std::string> texts{"", "a", "ab", "b", kFull, kLong, kLonger, std::string("a\0", 2)};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(a.size() * 1000 + b.size());
      const InlineText ta(a);
      const InlineText tb(b);
      EXPECT_EQ(ta == tb, a == b);
      EXPECT_EQ(ta == b, a == b);
      EXPECT_EQ(a == tb, a == b);
      EXPECT_EQ(ta == std::string_view(b), a == b);
      EXPECT_EQ(ta <=> tb, a <=> b);
      EXPECT_EQ(ta <=> b, a <=> b);
      EXPECT_EQ(a <=> tb, a <=> b);
    }
  }
  EXPECT_TRUE(InlineText("evt.meter.report") == "evt.meter.report");
  EXPECT_TRUE("evt.meter.report" != InlineText("evt.meter.reports"));
}

TEST(InlineTextTest, JoinsPrintsAndFormatsAsAString) {
  const InlineText uid(kLong);
  EXPECT_EQ("uid " + uid, "uid " + kLong);
  EXPECT_EQ(uid + std::string("!"), kLong + "!");
  EXPECT_EQ(InlineText("a") + InlineText("b"), "ab");
  std::ostringstream printed;
  printed << InlineText("t") << uid;
  EXPECT_EQ(printed.str(), "t" + kLong);
  EXPECT_EQ(fmt::format("[{}] [{:>3}]", uid, InlineText("x")), "[" + kLong + "] [  x]");
  EXPECT_EQ(uid.str(), kLong);
  EXPECT_EQ(static_cast<std::string>(InlineText("s")), "s");
}

TEST(InlineTextTest, MovedTextsKeepTheirValueAndLeaveTheSourceEmpty) {
  for (const std::string& value : {std::string("inside"), kLonger}) {
    SCOPED_TRACE(value.size());
    InlineText source(value);
    InlineText moved(std::move(source));
    EXPECT_EQ(moved, value);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    source = "used again";
    EXPECT_EQ(source, "used again");

    InlineText& self = moved;
    moved = std::move(self);
    EXPECT_EQ(moved, value);
  }
}

}  // namespace
}  // namespace quop
