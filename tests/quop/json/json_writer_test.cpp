#include "quop/json/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quop/json/json_check.h"

namespace quop::json {
namespace {

// Longer than two words, so a byte that needs care falls in the first, the second and
// the byte-wise tail in turn.
const std::string kFiller = "abcdefghijklmnopqrstu";

struct Special {
  std::string raw;
  std::string written;
};

// Strings are scanned several bytes at a time; whatever position a byte that needs care
// takes, it is found, and the bytes around it are written as they are.
TEST(JsonWriterTest, EscapesASpecialByteAtEveryPosition) {
  const std::vector<Special> specials = {
      {"\"", "\\\""},           {"\\", "\\\\"},       {"\n", "\\n"},           {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},      {" ", " "},           {"\x7f", "\x7f"},        {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C"},     {"\xFF", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= kFiller.size(); ++at) {
      std::string out;
      AppendQuoted(out, kFiller.substr(0, at) + special.raw + kFiller.substr(at));
      EXPECT_EQ(out, '"' + kFiller.substr(0, at) + special.written + kFiller.substr(at) + '"')
          << "special " << testing::PrintToString(special.raw) << " at " << at;
    }
  }
}

TEST(JsonWriterTest, SyntaxCheckFindsTheEndOfAStringAtEveryPosition) {
  for (std::size_t at = 0; at <= kFiller.size(); ++at) {
    const std::string before = kFiller.substr(0, at);
    const std::string after = kFiller.substr(at);
    EXPECT_TRUE(CheckJsonText('"' + before + "\\\"" + after + '"')) << at;
    EXPECT_TRUE(CheckJsonText('"' + before + "\xC3\xA9" + after + '"')) << at;
    EXPECT_FALSE(CheckJsonText('"' + before + '\x01' + after + '"')) << at;
    EXPECT_FALSE(CheckJsonText('"' + before + '"' + after + '"')) << at;
    EXPECT_FALSE(CheckJsonText('"' + before + after)) << at;
  }
}

// Every container level places its own commas, the deepest ones included.
TEST(JsonWriterTest, CommasAtEveryDepth) {
  std::string text = "1";
  for (int depth = 0; depth < 120; ++depth) text = depth % 2 == 0 ? "[" + text + ",0]" : R"({"a":)" + text + R"(,"b":0})";
  JsonWriter w;
  ASSERT_TRUE(WriteCanonical(w, text));
  EXPECT_EQ(w.Text(), text);
}

TEST(JsonWriterTest, AppendsToTheGivenText) {
  std::string batch = "[1,";
  JsonWriter w(batch);
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(batch, R"([1,{"k":"v"})");
  EXPECT_EQ(&w.Text(), &batch);
}

}  // namespace
}  // namespace quop::json
