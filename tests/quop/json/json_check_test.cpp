#include "quop/json/json_check.h"

#include <gtest/gtest.h>

#include <ostream>

#include "quop/json/json_reader.h"
#include "quop/json/record.h"

namespace quop::json {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

const std::string kNesting = "json: nesting deeper than 128 levels";

struct NestingCase {
  std::string name;
  std::string text;
  bool fits;
};
void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }

class NestingTest : public ::testing::TestWithParam<NestingCase> {};

// Every reader has the same bound: the scan, the validator and the tree reader.
TEST_P(NestingTest, EveryReaderHasTheSameBound) {
  const NestingCase& c = GetParam();
  const Status scanned = CheckNesting(c.text);
  const Status validated = ValidateJson(c.text);
  const Status checked = CheckJsonText(c.text);
  const auto parsed = ParseJson(c.text);
  JsonValue value;
  const Status decoded = DecodeJson(c.text, value);
  EXPECT_EQ(scanned.has_value(), c.fits);
  EXPECT_EQ(validated.has_value(), c.fits);
  EXPECT_EQ(checked.has_value(), c.fits);
  EXPECT_EQ(parsed.has_value(), c.fits);
  EXPECT_EQ(decoded.has_value(), c.fits);
  if (!c.fits) {
    EXPECT_EQ(scanned.error().Text(), kNesting);
    EXPECT_EQ(validated.error().Text(), kNesting);
    EXPECT_EQ(checked.error().Text(), kNesting);
    EXPECT_EQ(parsed.error().Text(), kNesting);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, NestingTest,
    ::testing::Values(NestingCase{"ArraysAtLimit", arrays(128), true},
                      NestingCase{"ArraysOverLimit", arrays(129), false},
                      NestingCase{"ObjectsAtLimit", objects(128), true},
                      NestingCase{"ObjectsOverLimit", objects(129), false},
                      NestingCase{"BracketsInStringsDoNotCount", "[\"" + std::string(500, '[') + "\\\"\"]", true},
                      NestingCase{"VeryDeep", arrays(100000), false},
                      NestingCase{"VeryDeepUnclosed", std::string(100000, '['), false}),
    [](const auto& param) { return param.param.name; });

TEST(CheckJsonTest, AcceptsOneValueOnly) {
  struct Case {
    std::string text;
    bool syntax;  // CheckJsonText
    bool finite;  // ValidateJson: also every number a finite double
  };
  const std::vector<Case> cases = {
      {"1", true, true},
      {"null", true, true},
      {R"({"a":[1,"x",{"b":-0.5e+3}],"c":true})", true, true},
      {" [ ] ", true, true},
      {R"("\u00e9\n\"")", true, true},
      {"1e999", true, false},
      {R"({"a":-1e999})", true, false},
      {"", false, false},
      {"abc", false, false},
      {"[1,", false, false},
      {"[1,]", false, false},
      {R"({"a" 1})", false, false},
      {"{1:2}", false, false},
      {"{} {}", false, false},
      {"01", false, false},
      {"1.", false, false},
      {"-", false, false},
      {"tru", false, false},
      {R"("\q")", false, false},
      {R"("\u12")", false, false},
      {"\"a\nb\"", false, false},
      {std::string("\"a\0b\"", 5), false, false},
      {"{\"a\":\"\xff\"}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckJsonText(c.text).has_value(), c.syntax) << c.text;
    EXPECT_EQ(ValidateJson(c.text).has_value(), c.finite) << c.text;
  }
}

// The batch form of a raw value is the tree reader's generic value written again.
TEST(WriteCanonicalTest, WritesWhatTheTreeReaderWouldWrite) {
  for (const std::string_view text :
       {R"({"b":1,"a":2.50})", R"({"k":1,"a":{"z":null,"y":[true,"\u00e9"]},"k":2})", "12345678901234567890",
        "-0.000001", "1e300", R"("text")", R"([{"b":{"d":1,"c":2},"a":[]}])"}) {
    auto tree = ParseJsonValue(text);
    ASSERT_TRUE(tree) << text;
    JsonWriter expected;
    expected.Value(*tree);
    JsonWriter w;
    ASSERT_TRUE(WriteCanonical(w, text).has_value()) << text;
    EXPECT_EQ(w.Text(), expected.Text()) << text;
  }
  JsonWriter sorted;
  ASSERT_TRUE(WriteCanonical(sorted, R"({"b":1,"a":2.50,"b":3})"));
  EXPECT_EQ(sorted.Text(), R"({"a":2.5,"b":3})");

  JsonWriter w;
  EXPECT_FALSE(WriteCanonical(w, R"(a\"b)").has_value());
  EXPECT_FALSE(WriteCanonical(w, "1e999").has_value());
  EXPECT_FALSE(WriteCanonical(w, arrays(129)).has_value());
  EXPECT_EQ(w.Text(), "") << "nothing is written on failure";
}

}  // namespace
}  // namespace quop::json
