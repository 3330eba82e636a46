#include "quop/utils/ascii_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.h"

namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class EscapeControlTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlTest, WritesEveryControlCharacterAsItsBytes) {
  EXPECT_EQ(quop::EscapeControl(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlTest,
    ::testing::Values(
        EscapeCase{"empty", "", ""},
        EscapeCase{"plain", "Bad Gateway", "Bad Gateway"},
        EscapeCase{"c0_and_del", "a\tb\r\nc\x1b[31m\x7f", "a\\x09b\\x0d\\x0ac\\x1b[31m\\x7f"},
        EscapeCase{"nul", std::string("a\0b", 3), "a\\x00b"},
        // C1 controls in UTF-8: U+0080, U+0085 (NEL), U+009B (CSI), U+009F.
        EscapeCase{"c1_first", "\xc2\x80x", "\\xc2\\x80x"},
        EscapeCase{"c1_next_line", "a\xc2\x85" "b", "a\\xc2\\x85b"},
        EscapeCase{"c1_csi", "\xc2\x9b" "31mred", "\\xc2\\x9b31mred"},
        EscapeCase{"c1_last", "x\xc2\x9f", "x\\xc2\\x9f"},
        // U+00A0 and U+00E9 are no controls; 0x80 to 0x9F as continuation bytes neither.
        EscapeCase{"no_break_space", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        EscapeCase{"accented", "caf\xc3\xa9", "caf\xc3\xa9"},
        EscapeCase{"euro_sign", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        EscapeCase{"lone_c2_at_end", "a\xc2", "a\xc2"},
        EscapeCase{"mixed", "\x1b\xc2\x9b\xc3\xa9\n", "\\x1b\\xc2\\x9b\xc3\xa9\\x0a"}),
    testsupport::ByName{});

TEST(HoldsControlTest, LooksAtAsciiControlsOnly) {
  // A header value may carry bytes above 0x7f (obs-text); only ASCII controls break it.
  EXPECT_TRUE(quop::HoldsControl("tok\n"));
  EXPECT_TRUE(quop::HoldsControl("a\x7f"));
  EXPECT_FALSE(quop::HoldsControl("tok"));
  EXPECT_FALSE(quop::HoldsControl("a\xc2\x9b"));
}

}  // namespace
