#include "quop/json/record.h"

#include <gtest/gtest.h>

#include <ostream>

namespace quop::json {
namespace {

struct Inner {
  std::string Name;
  int Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field{"name", &Inner::Name}, Field{"count", &Inner::Count, kOmitEmpty}};
  }
};

struct Sample {
  std::string Text;
  int Small = 0;
  std::int64_t Big = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  std::vector<std::string> List;
  std::optional<std::vector<int>> Ids;
  std::map<std::string, JsonValue> Table;
  std::map<int, std::string> ById;
  Inner Nested;
  JsonValue Any;
  RawJson Raw;
  std::string Skipped;

  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"text", &Sample::Text},          Field{"small", &Sample::Small},
        Field{"big", &Sample::Big},            Field{"real", &Sample::Real},
        Field{"flag", &Sample::Flag},          Field{"maybe", &Sample::Maybe},
        Field{"list", &Sample::List},          Field{"ids", &Sample::Ids},
        Field{"table", &Sample::Table},        Field{"by_id", &Sample::ById},
        Field{"nested", &Sample::Nested},      Field{"any", &Sample::Any},
        Field{"raw", &Sample::Raw},            Field{"skipped", &Sample::Skipped, kOmitEmpty},
    };
  }
};

struct CaseKeys {
  std::string Lower;
  std::string Upper;
  static constexpr auto JsonFields() {
    return std::tuple{Field{"key", &CaseKeys::Lower}, Field{"Key", &CaseKeys::Upper}};
  }
};

TEST(JsonRecord, EmptyRecordWritesEveryMemberInDeclarationOrder) {
  EXPECT_EQ(EncodeJson(Sample{}).value(),
            R"({"text":"","small":0,"big":0,"real":0,"flag":false,"maybe":null,"list":null,)"
            R"("ids":null,"table":null,"by_id":null,"nested":{"name":""},"any":null,"raw":null})");
}

TEST(JsonRecord, RoundTripKeepsValuesOrderAndRawText) {
  const std::string text =
      R"({"text":"a\"b\n","small":-5,"big":9007199254740993,"real":2.5,"flag":true,"maybe":"m",)"
      R"("list":["x"],"ids":[],"table":{"b":1,"a":[true,null]},"by_id":{"3":"c","12":"d"},)"
      R"("nested":{"name":"n","count":2},"any":{"z":0.000001,"y":"s"},"raw":{"b" : 1,  "a":[2 ]},)"
      R"("skipped":"s"})";
  Sample sample;
  ASSERT_TRUE(DecodeJson(text, sample));
  EXPECT_EQ(sample.Big, 9007199254740993);
  EXPECT_EQ(sample.Raw.text, R"({"b" : 1,  "a":[2 ]})");
  EXPECT_EQ(EncodeJson(sample).value(),
            R"({"text":"a\"b\n","small":-5,"big":9007199254740993,"real":2.5,"flag":true,"maybe":"m",)"
            R"("list":["x"],"ids":[],"table":{"a":[true,null],"b":1},"by_id":{"12":"d","3":"c"},)"
            R"("nested":{"name":"n","count":2},"any":{"y":"s","z":0.000001},"raw":{"b" : 1,  "a":[2 ]},)"
            R"("skipped":"s"})");
}

TEST(JsonRecord, DoublesUseShortestFormWithExponentOnlyAtTheEnds) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},     {2.50, "2.5"},   {1e21, "1e+21"},   {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},   {0.000001, "0.000001"}, {100, "100"}, {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"}, {1.5e-10, "1.5e-10"}, {0, "0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(EncodeJson(JsonValue(value)).value(), text) << text;
    JsonValue back;
    ASSERT_TRUE(DecodeJson(text, back));
    EXPECT_EQ(*back.AsNumber(), value) << text;
  }
  EXPECT_FALSE(EncodeJson(JsonValue(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(EncodeJson(std::numeric_limits<double>::quiet_NaN()).error().Text(),
            "json: unsupported value: NaN");
}

struct DecodeCase {
  std::string name;
  std::string json;
  bool ok;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class JsonRecordDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(JsonRecordDecode, AcceptsOrRejectsTheWholeDocument) {
  Sample sample;
  EXPECT_EQ(DecodeJson(GetParam().json, sample).has_value(), GetParam().ok) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordDecode,
    testing::Values(
        DecodeCase{"unknown_keys_ignored", R"({"unknown":{"deep":[1,2]},"text":"t"})", true},
        DecodeCase{"text_for_integer", R"({"small":"5"})", false},
        DecodeCase{"fraction_for_integer", R"({"small":1.5})", false},
        DecodeCase{"exponent_for_integer", R"({"small":1e2})", false},
        DecodeCase{"above_32_bits", R"({"small":2147483648})", false},
        DecodeCase{"below_32_bits", R"({"small":-2147483649})", false},
        DecodeCase{"int32_limits", R"({"small":-2147483648,"big":-9223372036854775808})", true},
        DecodeCase{"above_64_bits", R"({"big":9223372036854775808})", false},
        DecodeCase{"number_for_text", R"({"text":5})", false},
        DecodeCase{"text_for_bool", R"({"flag":"true"})", false},
        DecodeCase{"object_for_list", R"({"list":{}})", false},
        DecodeCase{"wrong_type_nested", R"({"nested":{"count":"x"}})", false},
        DecodeCase{"non_decimal_table_key", R"({"by_id":{"x1":"a"}})", false},
        DecodeCase{"null_everywhere", R"({"text":null,"small":null,"list":null,"nested":null})", true},
        DecodeCase{"array_document", R"([1])", false},
        DecodeCase{"not_json", R"({"text":)", false},
        DecodeCase{"invalid_in_unknown_member", R"({"unknown":[tru]})", false},
        DecodeCase{"trailing_content", R"({} {})", false},
        DecodeCase{"empty_text", "", false}),
    [](const testing::TestParamInfo<DecodeCase>& c) { return c.param.name; });

TEST(JsonRecord, KeysMatchExactlyFirstThenIgnoringCase) {
  CaseKeys both;
  ASSERT_TRUE(DecodeJson(R"({"Key":"upper","key":"lower"})", both));
  EXPECT_EQ(both.Lower, "lower");
  EXPECT_EQ(both.Upper, "upper");

  Sample sample;
  ASSERT_TRUE(DecodeJson(R"({"TEXT":"t","Small":3})", sample));
  EXPECT_EQ(sample.Text, "t");
  EXPECT_EQ(sample.Small, 3);
}

TEST(JsonRecord, AbsentKeysKeepFieldsAndNullEmptiesContainers) {
  Sample sample;
  sample.Small = 7;
  sample.Maybe = "kept?";
  sample.List = {"a"};
  ASSERT_TRUE(DecodeJson(R"({"maybe":null,"list":null,"text":"x"})", sample));
  EXPECT_EQ(sample.Small, 7);
  EXPECT_FALSE(sample.Maybe.has_value());
  EXPECT_TRUE(sample.List.empty());
  EXPECT_EQ(sample.Text, "x");
}

TEST(JsonRecord, OmitEmptyLeavesOutOnlyEmptyMembers) {
  Inner inner{"n", 0};
  EXPECT_EQ(EncodeJson(inner).value(), R"({"name":"n"})");
  inner.Count = -1;
  EXPECT_EQ(EncodeJson(inner).value(), R"({"name":"n","count":-1})");
}

TEST(JsonReader, ScalarDocumentIsExactlyOneValue) {
  for (const char* text : {"falseu", "12u", "nullx", "truee", "1.5.2"}) EXPECT_FALSE(ParseJsonValue(text)) << text;
  for (const char* text : {"false", " 12 ", "null", "-1.5e3"}) EXPECT_TRUE(ParseJsonValue(text)) << text;
}

TEST(JsonWriter, EscapesControlCharactersAndReplacesInvalidUtf8) {
  EXPECT_EQ(EncodeJson(std::string("a\x01\t\xC3\xA9\xFF<")).value(), "\"a\\u0001\\t\xC3\xA9\xEF\xBF\xBD<\"");
}

}  // namespace
}  // namespace quop::json
