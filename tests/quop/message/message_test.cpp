/*
 * Tests how JSON payloads are decoded into QuopMessage objects, how messages are built and
 * stamped, how they are encoded back to JSON, and how typed values are read out of them. Decoding
 * and value encoding are table driven: each case holds an input and its expected outcome, and one
 * parameterized test body checks them. The decode cases separate three outcomes: a message alone,
 * a message together with an error, and no message with an error. Later tests feed decoded
 * messages into SerializeToJson, GetStringValue and GetObjectValue, so they depend on the decoding
 * rules pinned first. The creation time tests change the TZ variable of the whole process and put
 * it back after each test.
 */
#include "quop/message/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

namespace quop {
namespace {

using json::JsonValue;

// ---- decoding ----

struct DecodeCase {
  // Becomes the suffix of the generated test name, so it must be unique within its suite and made
  // of letters and digits.
  std::string name;
  std::string payload;
  // The two flags together give the outcome: true/false is a plain decode, true/true a message
  // kept despite an error, false/true a dropped payload. The pair false/false cannot pass, because
  // the test demands an error whenever the message is missing.
  bool hasMessage = true;
  bool hasError = false;
  // An empty initializer selects the first alternative, std::monostate, which stands for "no value
  // held".
  QuopValue value{};
  // Absent and empty differ here: nullopt is expected for missing or null "props", an empty table
  // for "props":{}.
  std::optional<Props> props{};
  // Raw text expected for "object" values. It is compared in each case that has a message, so a
  // case of another value type also asserts that this stays empty.
  std::string valueObj{};
  std::string type{};
  std::string service{};
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a byte dump of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Runs once per DecodeCase. The error flag is checked first, since it applies with and without a
// message; the member checks follow only when a message is expected.
TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  const Decoded decoded = NewMessageFromBytes(c.payload);
  // Streams the error text into the failure output, so an unexpected error explains itself.
  EXPECT_EQ(decoded.error.has_value(), c.hasError) << (decoded.error ? decoded.error->Text() : "no error");
  if (!c.hasMessage) {
    EXPECT_EQ(decoded.message, nullptr);
    EXPECT_TRUE(decoded.error.has_value()) << "a missing message always comes with an error";
    return;
  }
  // Must be an ASSERT, because the next line dereferences the pointer and an EXPECT would carry on
  // with null.
  ASSERT_NE(decoded.message, nullptr);
  const QuopMessage& m = *decoded.message;
  // Compares the whole variant, so both the held alternative and its content must match: an int64
  // 3 does not equal a double 3.0. On failure only the alternative indexes are printed.
  EXPECT_TRUE(m.Value == c.value) << "value index " << m.Value.index() << ", expected " << c.value.index();
  EXPECT_EQ(m.Properties, c.props);
  EXPECT_EQ(m.ValueObj, c.valueObj);
  EXPECT_EQ(m.Type, c.type);
  EXPECT_EQ(m.Service, c.service);
  // Never read from a payload.
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Topic, "");
  EXPECT_FALSE(m.Tags.has_value());
}

// Splices val in as raw JSON, while valueType is put between quotes. So ts("int", "3") ends in
// "val":3, and a text value has to bring its own quotes, as in ts("string", "\"x\""). This also
// lets cases pass broken JSON on purpose.
std::string ts(std::string valueType, std::string val) {
  return R"({"type":"t","serv":"s","val_t":")" + valueType + R"(","val":)" + val + "}";
}

// Expects a message without an error. The fixed "t" and "s" match what ts writes, so a payload
// written by hand must carry the same "type" and "serv".
DecodeCase ok(std::string name, std::string payload, QuopValue value) {
  return DecodeCase{std::move(name), std::move(payload), true, false, std::move(value), {}, {}, "t", "s"};
}
// Expects a message and an error together. The value defaults to none, and table cases pass what
// was decoded in spite of the failure.
DecodeCase withError(std::string name, std::string payload, QuopValue value = {}) {
  return DecodeCase{std::move(name), std::move(payload), true, true, std::move(value), {}, {}, "t", "s"};
}
// Expects a dropped payload: no message, but an error. The remaining fields keep their defaults,
// because the test returns before it compares them.
DecodeCase stops(std::string name, std::string payload) {
  return DecodeCase{std::move(name), std::move(payload), false, true};
}

// "int" accepts only integer literals that fit 64 bits: 1.5 and 1e3 both fail, and
// 9223372036854775808 is one past the maximum. "float" also takes integers but fails on 1e400,
// which no double can hold. "bin" keeps its text as written, so "aGk=" stays "aGk=". A scalar of
// the wrong kind still yields the message, with no value held.
INSTANTIATE_TEST_SUITE_P(
    Scalars, DecodeTest,
    ::testing::Values(
        ok("Float", ts("float", "1.5"), 1.5), ok("FloatFromInteger", ts("float", "-3"), -3.0),
        withError("FloatMissing", R"({"type":"t","serv":"s","val_t":"float"})"),
        withError("FloatFromString", ts("float", "\"1.5\"")), withError("FloatTooLarge", ts("float", "1e400")),
        ok("Int", ts("int", "3"), std::int64_t{3}),
        ok("IntMin", ts("int", "-9223372036854775808"), std::numeric_limits<std::int64_t>::min()),
        withError("IntFraction", ts("int", "1.5")), withError("IntExponent", ts("int", "1e3")),
        withError("IntOverflow", ts("int", "9223372036854775808")), withError("IntNull", ts("int", "null")),
        ok("String", ts("string", R"("a\"b\u00e9\n")"), std::string("a\"b\xc3\xa9\n")),
        ok("Bin", ts("bin", R"("aGk=")"), std::string("aGk=")), withError("StringFromNumber", ts("string", "5")),
        ok("BoolTrue", ts("bool", "true"), true), ok("BoolFalse", ts("bool", "false"), false),
        withError("BoolFromString", ts("bool", "\"true\"")),
        // Types that do not read "val".
        ok("NullType", ts("null", "5"), {}), ok("UnknownType", ts("whatever", "[1]"), {}),
        ok("EmptyType", ts("", "{}"), {}),
        DecodeCase{"NoTypeNoServ", R"({"val_t":"null"})", true, false},
        // A failed "type" or "serv" read is forgotten by the next read, a failed "val_t" is not.
        DecodeCase{"TypeNotText", R"({"type":5,"serv":"s","val_t":"null"})", true, false, {}, {}, {}, "", "s"},
        DecodeCase{"NoValueType", R"({"type":"t","serv":"s","val":1})", true, true, {}, {}, {}, "t", "s"},
        DecodeCase{"ValueTypeNotText", R"({"type":"t","serv":"s","val_t":7,"val":1})", true, true, {}, {}, {}, "t",
                   "s"},
        // Member order does not matter; the first of repeated members counts.
        ok("ValueBeforeValueType", R"({"val":5,"type":"t","val_t":"int","serv":"s"})", std::int64_t{5}),
        ok("RepeatedMembers", R"({"type":"t","type":"u","serv":"s","val_t":"int","val":1,"val":2,"val_t":"x"})",
           std::int64_t{1}),
        ok("RepeatedValueBeforeValueType", R"({"type":"t","serv":"s","val":1,"val":2,"val_t":"int"})",
           std::int64_t{1}),
        ok("EscapedKey", R"({"type":"t","serv":"s","val\u005ft":"int","val":4})", std::int64_t{4})),
    [](const auto& param) { return param.param.name; });

// An "object" value is not parsed into Value; its source text goes to ValueObj. Inner spacing and
// number spelling survive, as in 12.50, while space around the value is cut. A string loses its
// outer quotes but keeps its escapes, so "a\"b" is held as a\"b.
INSTANTIATE_TEST_SUITE_P(
    Objects, DecodeTest,
    ::testing::Values(
        DecodeCase{"Object", ts("object", R"({"b":1, "a":[2,{}]} )"), true, false, {}, {}, R"({"b":1, "a":[2,{}]})",
                   "t", "s"},
        DecodeCase{"ObjectArray", ts("object", "[1,2]"), true, false, {}, {}, "[1,2]", "t", "s"},
        DecodeCase{"ObjectString", ts("object", R"("a\"b")"), true, false, {}, {}, R"(a\"b)", "t", "s"},
        DecodeCase{"ObjectNumber", ts("object", "12.50 "), true, false, {}, {}, "12.50", "t", "s"},
        DecodeCase{"ObjectNull", ts("object", "null"), true, false, {}, {}, "null", "t", "s"},
        withError("ObjectMissing", R"({"type":"t","serv":"s","val_t":"object"})")),
    [](const auto& param) { return param.param.name; });

// The error of a table is decided by the last member in payload order. {"a":"x","b":2} gives a=0,
// b=2 and no error, while {"b":2,"a":"x"} gives the same table with an error. Members that fail
// are kept with a zero value. In str_map, members that are not strings keep their raw JSON text,
// such as 2.50. A value that is no object at all loses the whole message.
INSTANTIATE_TEST_SUITE_P(
    Tables, DecodeTest,
    ::testing::Values(
        ok("IntMap", ts("int_map", R"({"a":"x","b":2})"), IntMap{{"a", 0}, {"b", 2}}),
        withError("IntMapLastFails", ts("int_map", R"({"b":2,"a":"x"})"), IntMap{{"a", 0}, {"b", 2}}),
        ok("IntMapEmpty", ts("int_map", "{}"), IntMap{}),
        ok("StrMap", ts("str_map", R"({"a":"x\u0041","b":2.50,"c":{"d":[1]},"e":null,"f":true})"),
           StrMap{{"a", "xA"}, {"b", "2.50"}, {"c", R"({"d":[1]})"}, {"e", "null"}, {"f", "true"}}),
        ok("StrMapKeysUnescapedLastRepeatWins", ts("str_map", R"({"a\"b":"1","k":"2","k":"3"})"),
           StrMap{{"a\"b", "1"}, {"k", "3"}}),
        // Bad escapes make the payload malformed JSON: dropped like any other.
        stops("StrMapBadEscape", ts("str_map", R"({"a\&b":"x","c\u12":"\q"})")),
        withError("FloatMap", ts("float_map", R"({"a":1,"b":"x"})"), FloatMap{{"a", 1.0}, {"b", 0.0}}),
        ok("FloatMapOk", ts("float_map", R"({"b":"x","a":0.25})"), FloatMap{{"a", 0.25}, {"b", 0.0}}),
        withError("BoolMap", ts("bool_map", R"({"a":true,"b":"x"})"), BoolMap{{"a", true}, {"b", false}}),
        ok("BoolMapOk", ts("bool_map", R"({"b":1,"a":false})"), BoolMap{{"a", false}, {"b", false}}),
        stops("MapNotObject", ts("str_map", R"("x")")), stops("MapArray", ts("int_map", "[1]")),
        stops("MapMissing", R"({"type":"t","serv":"s","val_t":"bool_map"})"),
        stops("MapNull", ts("float_map", "null"))),
    [](const auto& param) { return param.param.name; });

// Unlike tables, a list reports no error even when its last element fails: [1,2.5,null] decodes to
// 1, 2.5, 0. Failed elements are replaced by zero rather than skipped, so positions hold:
// [1,"x",2.5,-7] becomes 1, 0, 0, -7. Only a value that is not an array drops the message.
INSTANTIATE_TEST_SUITE_P(
    Lists, DecodeTest,
    ::testing::Values(
        ok("BoolArray", ts("bool_array", R"([true,"yes",false])"), BoolArray{true, false, false}),
        ok("IntArray", ts("int_array", R"([1,"x",2.5,-7])"), IntArray{1, 0, 0, -7}),
        ok("FloatArray", ts("float_array", "[1,2.5,null]"), FloatArray{1.0, 2.5, 0.0}),
        ok("StrArray", ts("str_array", R"(["a",1,[2]])"), StrArray{"a", "1", "[2]"}),
        ok("EmptyArray", ts("str_array", "[]"), StrArray{}),
        // A list keeps the pending error of "val_t" (none here) whatever its elements.
        stops("ArrayNotArray", ts("bool_array", "5")), stops("ArrayObject", ts("int_array", R"({"a":1})")),
        stops("ArrayMissing", R"({"type":"t","serv":"s","val_t":"str_array"})")),
    [](const auto& param) { return param.param.name; });

// Property values follow the str_map rule: texts are unescaped and anything else keeps its raw
// JSON, so 5 becomes "5" and null becomes "null". A null in place of the whole table means no
// properties, but a string or array there drops the message even if the value itself was fine.
INSTANTIATE_TEST_SUITE_P(
    Props, DecodeTest,
    ::testing::Values(
        DecodeCase{"Props", R"({"type":"t","serv":"s","val_t":"null","props":{"u":"w","k":5,"n":null}})", true,
                   false, {}, Props{{"u", "w"}, {"k", "5"}, {"n", "null"}}, {}, "t", "s"},
        DecodeCase{"PropsEmpty", R"({"type":"t","serv":"s","val_t":"null","props":{}})", true, false, {}, Props{},
                   {}, "t", "s"},
        DecodeCase{"PropsNull", R"({"type":"t","serv":"s","val_t":"null","props":null})", true, false, {}, {}, {},
                   "t", "s"},
        // More properties than a table holds inside, in any order; a repeated name's last text counts.
        DecodeCase{"PropsManyInAnyOrder",
                   R"({"type":"t","serv":"s","val_t":"null","props":{"z":"1","b":"2","m":"3","a":"4","b":"5"}})",
                   true, false, {}, Props{{"a", "4"}, {"b", "5"}, {"m", "3"}, {"z", "1"}}, {}, "t", "s"},
        DecodeCase{"PropsLongAndEscapedTexts",
                   R"({"type":"t","serv":"s","val_t":"null","props":{"unit":"kilowatt hours since the last reset",)"
                   R"("n\u00e9":"a\"b\\c\n"}})",
                   true, false, {}, Props{{"unit", "kilowatt hours since the last reset"}, {"n\xc3\xa9", "a\"b\\c\n"}},
                   {}, "t", "s"},
        stops("PropsString", R"({"type":"t","serv":"s","val_t":"null","props":"x"})"),
        stops("PropsArray", R"({"props":[],"type":"t","serv":"s","val_t":"int","val":1})"),
        // The value's failure still comes first when "props" is bad too.
        stops("ValueAndPropsBad", R"({"props":5,"val_t":"str_map","val":1})")),
    [](const auto& param) { return param.param.name; });

// Text members of any length, at and past what a string holds inline, escapes unescaped.
INSTANTIATE_TEST_SUITE_P(
    Text, DecodeTest,
    ::testing::Values(DecodeCase{"AtTheInlineBound", R"({"type":"evt.sensor.temp","serv":"meter_elec_phase","val_t":"null"})",
                                 true, false, {}, {}, {}, "evt.sensor.temp", "meter_elec_phase"},
                      DecodeCase{"PastTheInlineBound",
                                 R"({"type":"evt.meter.report","serv":"a service with a long name","val_t":"null"})", true,
                                 false, {}, {}, {}, "evt.meter.report", "a service with a long name"},
                      DecodeCase{"Escaped", R"({"type":"evt.\u00e9\"x\"\\\n\t","serv":"s\/t","val_t":"null"})", true, false,
                                 {}, {}, {}, "evt.\xc3\xa9\"x\"\\\n\t", "s/t"},
                      DecodeCase{"Empty", R"({"type":"","serv":"","val_t":"null"})", true, false, {}, {}, {}, "", ""}),
    [](const auto& param) { return param.param.name; });

// Builds arrays one inside the other, so nested(2) is [[]]. Placed in a payload by ts, nested(127)
// ends exactly at level 128 and nested(128) goes one level past it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Anything but one well-formed JSON object nested at most 128 deep is dropped.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DecodeTest,
    ::testing::Values(stops("Empty", ""), stops("NotJson", "not json"),
                      stops("TopLevelArray", R"([{"type":"t"}])"), stops("TopLevelString", R"("x")"),
                      stops("TopLevelNumber", "5"), stops("InvalidUtf8", "{\"type\":\"\xff\"}"),
                      stops("NulInsideText", std::string("{\"type\":\"a") + '\0' + "b\"}"),
                      stops("BrokenAfterMembers", R"({"type":"t","serv":"s","val_t":"null","x":[1,})"),
                      stops("Truncated", R"({"type":"t","serv":"s","val_t":"int","val":3)"),
                      stops("TruncatedTable", R"({"type":"t","serv":"s","val_t":"int_map","val":{"a":1)"),
                      stops("TrailingText", R"({"type":"t","serv":"s","val_t":"null"} x)"),
                      stops("ValueBeforeTypeThenBroken", R"({"type":"t","serv":"s","val":"v","val_t":"string",GG"x":1})"),
                      // The payload object is the first level.
                      DecodeCase{"NestedToTheLimit", ts("object", nested(127)), true, false, {}, {}, nested(127), "t",
                                 "s"},
                      stops("ObjectNestedTooDeep", ts("object", nested(128))),
                      stops("IgnoredMemberNestedTooDeep", ts("null", nested(40000))),
                      stops("PropsNestedTooDeep", R"({"type":"t","serv":"s","val_t":"null","props":{"a":)" +
                                                      nested(200) + "}}"),
                      // Members that are never read are held to the grammar all the same.
                      stops("IgnoredArrayWithoutComma", ts("null", "1") + R"(,"x":[1 2]})"),
                      stops("IgnoredObjectWithoutColon", R"({"x":{"a" 1},"type":"t","serv":"s","val_t":"null"})"),
                      stops("IgnoredBadEscape", R"({"x":"\q","type":"t","serv":"s","val_t":"null"})"),
                      stops("IgnoredShortUnicodeEscape", R"({"x":"\u12","type":"t","serv":"s","val_t":"null"})"),
                      stops("KeyWithBadEscape", R"({"\q":1,"type":"t","serv":"s","val_t":"null"})"),
                      stops("IgnoredLeadingZero", R"({"x":01,"type":"t","serv":"s","val_t":"null"})"),
                      stops("IgnoredLoneMinus", R"({"x":-,"type":"t","serv":"s","val_t":"null"})"),
                      stops("IgnoredBrokenLiteral", R"({"x":tru,"type":"t","serv":"s","val_t":"null"})"),
                      stops("ValueOfAnIgnoredTypeBroken", ts("null", "[1,,2]")),
                      stops("RawObjectValueBroken", ts("object", R"({"a":[}])")),
                      stops("TwoObjects", R"({"type":"t"}{"type":"u"})"),
                      // Numbers of any magnitude and escapes of any code unit are grammar all the same.
                      DecodeCase{"IgnoredHugeNumbersAndLoneSurrogate",
                                 R"({"x":[1e400,-123456789012345678901234567890,"\ud800"],"type":"t","serv":"s","val_t":"null"})",
                                 true, false, {}, {}, {}, "t", "s"}),
    [](const auto& param) { return param.param.name; });

// Pins the error texts for two different drops. Both share the prefix "json: payload dropped: "
// and then give their own reason, so changing either wording breaks this test.
TEST(DecodeDropTest, NamesTheReason) {
  const Decoded deep = NewMessageFromBytes(ts("object", nested(40000)));
  ASSERT_TRUE(deep.error.has_value());
  EXPECT_EQ(deep.error->Text(), "json: payload dropped: json: nesting deeper than 128 levels");
  const Decoded list = NewMessageFromBytes("[1,2]");
  ASSERT_TRUE(list.error.has_value());
  EXPECT_EQ(list.error->Text(), "json: payload dropped: not a JSON object");
}

// The payload fills "tags", "ver" and "topic" on purpose: the empty members expected below then
// show that these are ignored, not merely absent from the input.
TEST(DecodeFieldsTest, ReadsTheCorrelationMembers) {
  const Decoded decoded = NewMessageFromBytes(
      R"({"type":"cmd.app.get_manifest","serv":"veltrun-zezire","val_t":"string","val":"full","tags":["a"],)"
      R"("props":null,"ver":"1","corid":"c-1","ctime":"2026-12-15T10:00:00.123+01:00","uid":"u-1",)"
      R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"tool","topic":"pt:j1/mt:cmd"})");
  ASSERT_NE(decoded.message, nullptr);
  EXPECT_FALSE(decoded.error.has_value());
  const QuopMessage& m = *decoded.message;
  EXPECT_EQ(m.Type, "cmd.app.get_manifest");
  EXPECT_EQ(m.Service, "veltrun-zezire");
  EXPECT_EQ(m.ValueType, "string");
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.CreationTime, "2026-12-15T10:00:00.123+01:00");
  EXPECT_EQ(m.UID, "u-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_EQ(m.Source, "tool");
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Topic, "");
  EXPECT_FALSE(m.Tags.has_value());

  // Members of the wrong kind are left empty without an error.
  const Decoded odd = NewMessageFromBytes(R"({"val_t":"null","uid":5,"corid":null,"src":{"a":1},"resp_to":[]})");
  ASSERT_NE(odd.message, nullptr);
  // This payload also lacks "type" and "serv", and that is no error either.
  EXPECT_FALSE(odd.error.has_value());
  EXPECT_EQ(odd.message->UID, "");
  EXPECT_EQ(odd.message->Source, "");
}

// Each thread decodes tables under its own key with a changing number, so state leaking from one
// decode into another would show up as a foreign key or a stale count.
TEST(DecodeFieldsTest, ThreadsDecodeIndependently) {
  // Reports through the reference instead of using EXPECT, and stops at its first mismatch,
  // leaving ok false.
  auto work = [](int id, bool& ok) {
    ok = true;
    for (int i = 0; i < 300 && ok; ++i) {
      const std::string key = "k" + std::to_string(id);
      // For id 2 and i 7 this is {"val_t":"int_map","val":{"k2":7}}.
      const std::string payload = R"({"val_t":"int_map","val":{")" + key + R"(":)" + std::to_string(i) + "}}";
      const Decoded d = NewMessageFromBytes(payload);
      ok = d.message && !d.error && d.message->Value == QuopValue(IntMap{{key, i}});
    }
  };
  // Declared outside the block below so that it outlives the threads. Each thread writes only its
  // own element, so no lock is needed.
  bool results[4] = {};
  {
    // A jthread joins in its destructor, so the closing brace of this block waits for all four,
    // and results is read only after that. std::ref is required because thread arguments are
    // otherwise copied.
    std::jthread threads[4] = {std::jthread(work, 0, std::ref(results[0])), std::jthread(work, 1, std::ref(results[1])),
                               std::jthread(work, 2, std::ref(results[2])), std::jthread(work, 3, std::ref(results[3]))};
  }
  for (bool ok : results) EXPECT_TRUE(ok);
}

// ---- building ----

TEST(NewMessageTest, StampsVersionTimeAndId) {
  // The third group must start with 4, the version digit, and the fourth with 8, 9, a or b, the
  // variant bits of a random UUID.
  const std::regex uuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The fraction is optional and may not end in zero: .5, .12 and .007 match, .500 does not. The
  // zone is either Z or a signed offset.
  const std::regex ctime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,2}[1-9])?(Z|[+-]\d{2}:\d{2})$)");

  // With nullptr as the last argument there is no request to answer, so the correlation id is
  // expected to be empty.
  auto request = NewMessage("cmd.app.get_state", "veltrun-zezire", "null", std::nullopt, std::nullopt,
                            std::nullopt, nullptr);
  EXPECT_EQ(request->Version, "1");
  EXPECT_TRUE(std::regex_match(request->UID.str(), uuidV4)) << request->UID;
  EXPECT_TRUE(std::regex_match(request->CreationTime.str(), ctime)) << request->CreationTime;
  EXPECT_EQ(request->CorrelationID, "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(request->Value));
  EXPECT_FALSE(request->Properties.has_value());
  EXPECT_FALSE(request->Tags.has_value());

  // Passing the request ties the reply to it: the reply's CorrelationID is the request's UID.
  auto reply = NewStringMessage("evt.app.state_report", "veltrun-zezire", "ok", Props{{"a", "b"}}, Tags{"t"},
                                request.get());
  EXPECT_EQ(reply->ValueType, "string");
  EXPECT_EQ(reply->Value, QuopValue(std::string("ok")));
  EXPECT_EQ(reply->CorrelationID, request->UID);
  EXPECT_EQ(reply->Properties, (Props{{"a", "b"}}));
  EXPECT_EQ(reply->Tags, Tags{"t"});
  EXPECT_TRUE(reply->ResponseToTopic.empty() && reply->Source.empty() && reply->Topic.empty() &&
              reply->ValueObj.empty());

  // A set drops duplicates, so a size of 1000 after 1000 inserts proves that no id was repeated.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.insert(NewMessage("t", "s", "null", std::nullopt, std::nullopt, std::nullopt, nullptr)->UID.str());
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// A character pointer can also convert to bool, and an int to double or bool. These calls pin the
// alternative that a bare literal ends up in: "x" as std::string, 5 as int64, 0.5 as double, true
// as bool.
TEST(NewMessageTest, LiteralsPickTheirValueType) {
  EXPECT_EQ(NewMessage("t", "s", "string", "x", std::nullopt, std::nullopt, nullptr)->Value,
            QuopValue(std::string("x")));
  EXPECT_EQ(NewMessage("t", "s", "int", 5, std::nullopt, std::nullopt, nullptr)->Value, QuopValue(std::int64_t{5}));
  EXPECT_EQ(NewMessage("t", "s", "float", 0.5, std::nullopt, std::nullopt, nullptr)->Value, QuopValue(0.5));
  EXPECT_EQ(NewMessage("t", "s", "bool", true, std::nullopt, std::nullopt, nullptr)->Value, QuopValue(true));
}

// Saves and restores TZ around each test, because the variable belongs to the process and would
// otherwise leak into later tests.
class CreationTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, since the pointer from getenv may become invalid once setenv runs.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // If TZ was not set before, it is removed again; setting it to an empty string would not be
      // the same state.
      unsetenv("TZ");
    }
    // Makes the C library read the restored variable; without it the zone of the last test could
    // stay in effect.
    tzset();
  }
  // Formats one instant in the given zone. The zone is a POSIX TZ string, whose sign is the
  // reverse of the written offset: "CET-1" is one hour ahead of UTC and gives +01:00. The setting
  // stays until the next call or TearDown.
  static std::string at(const char* zone, std::chrono::microseconds sinceEpoch) {
    setenv("TZ", zone, 1);
    tzset();
    return FormatCreationTime(std::chrono::system_clock::time_point(sinceEpoch));
  }
  // Takes plain integers as milliseconds. The duration constructor from a bare number is explicit,
  // so such calls cannot slip into the microsecond overload.
  static std::string at(const char* zone, std::int64_t utcMillis) {
    return at(zone, std::chrono::milliseconds(utcMillis));
  }
  // Empty when TZ was unset before the test.
  std::optional<std::string> saved_;
};

// Trailing zeros of the fraction are dropped and a zero fraction is left out: 500 ms gives .5, 120
// gives .12, 7 gives .007. UTC is written as Z. Offsets can move the date: 19:00:24 UTC plus 5:45
// is 00:45:24 on the next day.
TEST_F(CreationTimeTest, WritesLocalTimeMillisecondsAndOffset) {
  // 2020-12-11T19:00:24Z
  constexpr std::int64_t base = 1607713224000;
  EXPECT_EQ(at("CET-1", base + 500), "2020-12-11T20:00:24.5+01:00");
  EXPECT_EQ(at("UTC0", base + 3600 * 1000), "2020-12-11T20:00:24Z");
  EXPECT_EQ(at("UTC0", base + 120), "2020-12-11T19:00:24.12Z");
  EXPECT_EQ(at("UTC0", base + 7), "2020-12-11T19:00:24.007Z");
  EXPECT_EQ(at("UTC0", base + 999), "2020-12-11T19:00:24.999Z");
  EXPECT_EQ(at("XXX+3:30", base), "2020-12-11T15:30:24-03:30");
  EXPECT_EQ(at("XXX-5:45", base + 10), "2020-12-12T00:45:24.01+05:45");
  // Truncated, not rounded.
  EXPECT_EQ(at("XXX+3:30", std::chrono::milliseconds(base) + std::chrono::microseconds(999999)),
            "2020-12-11T15:30:24.999-03:30");
  EXPECT_EQ(at("UTC0", std::chrono::milliseconds(base) + std::chrono::microseconds(1999)),
            "2020-12-11T19:00:24.001Z");
}

// ---- encoding ----

struct Status {
  std::string Auth;
  double Level = 0;
  std::vector<std::string> Roles;
  // Pairs each JSON name with its member, in the order they are written. Only "roles" is marked
  // kOmitEmpty, so Status{"ok", 2.5, {}} is written without it, while a level of 0 still appears.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field{"auth", &Status::Auth}, json::Field{"level", &Status::Level},
                      json::Field{"roles", &Status::Roles, json::kOmitEmpty}};
  }
};

// Absent tags and properties are written as null and an empty "corid" as "", whereas empty
// "resp_to", "src" and "topic" are left out. Time and id differ on each run, so the expected text
// takes them from the message itself.
TEST(EncodeTest, NullMessageHasEveryAlwaysWrittenMember) {
  auto m = NewMessage("cmd.app.get_state", "veltrun-zezire", "null", std::nullopt, std::nullopt, std::nullopt,
                      nullptr);
  auto text = m->SerializeToJson();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, R"({"type":"cmd.app.get_state","serv":"veltrun-zezire","val_t":"null","val":null,"tags":null,)"
                   R"("props":null,"ver":"1","corid":"","ctime":")" +
                       m->CreationTime + R"(","uid":")" + m->UID + R"("})");
}

TEST(EncodeTest, WritesMembersInOrderWithOptionalOnes) {
  QuopMessage m;
  m.Type = "evt.meter.report";
  m.Service = "meter_elec";
  m.ValueType = "float";
  m.Value = 1234.5;
  m.Tags = Tags{"b", "a"};
  // Given out of order to show that properties are written sorted by the bytes of their names: Z,
  // b, unit, then é, whose first byte is 0xC3. The tags above keep their own order.
  m.Properties = Props{{"unit", "W"}, {"b", "2"}, {"\xc3\xa9", "e"}, {"Z", "z"}};
  m.Version = "1";
  m.CorrelationID = "c";
  m.ResponseToTopic = "r";
  m.Source = "src\"";
  m.CreationTime = "2026-12-15T10:00:00.123+01:00";
  m.UID = "u";
  m.Topic = "rt:dev";
  // Has to be missing from the output, because a value is held and the value type is not "object".
  m.ValueObj = "ignored";
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":["b","a"],)"
            R"("props":{"Z":"z","b":"2","unit":"W","é":"e"},"ver":"1","corid":"c","resp_to":"r","src":"src\"",)"
            R"("ctime":"2026-12-15T10:00:00.123+01:00","uid":"u","topic":"rt:dev"})");

  // Present but empty containers are written as [] and {}, not as null, while the three cleared
  // texts disappear along with their names.
  m.Tags = Tags{};
  m.Properties = Props{};
  m.ResponseToTopic.clear();
  m.Source.clear();
  m.Topic.clear();
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":[],"props":{},)"
            R"("ver":"1","corid":"c","ctime":"2026-12-15T10:00:00.123+01:00","uid":"u"})");
}

struct ValueCase {
  std::string name;
  QuopValue value;
  std::string json;  // empty: encoding fails
};
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class EncodeValueTest : public ::testing::TestWithParam<ValueCase> {};

// Sets only the value and a made-up value type. The output therefore shows that the held
// alternative decides how "val" is written, and that ValueType is copied as it stands.
TEST_P(EncodeValueTest, WritesVal) {
  QuopMessage m;
  m.ValueType = "x";
  m.Value = GetParam().value;
  auto text = m.SerializeToJson();
  if (GetParam().json.empty()) {
    // A value that cannot be written fails the whole message instead of producing partial JSON.
    EXPECT_FALSE(text.has_value());
    return;
  }
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, R"({"type":"","serv":"","val_t":"x","val":)" + GetParam().json +
                       R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
}

// JSON has no spelling for NaN, so each case that uses it expects encoding to fail, even deep
// inside a record.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles switch to an exponent from 1e21 upwards and below 1e-6: 1e20 is written in full and 1e21
// as 1e+21, 1e-6 as 0.000001 and 1e-7 as 1e-7. Whole doubles lose the fraction, so 3.0 becomes 3.
// Tables come out sorted by key and lists keep their order. One infinite table entry is enough to
// fail the message.
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeValueTest,
    ::testing::Values(
        ValueCase{"Absent", {}, "null"}, ValueCase{"Text", std::string("a\"\\\n\x01"), R"("a\"\\\n\u0001")"},
        ValueCase{"Int", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        ValueCase{"Double", 0.1, "0.1"}, ValueCase{"DoubleWhole", 3.0, "3"}, ValueCase{"DoubleLarge", 1e21, "1e+21"},
        ValueCase{"DoubleBelowLarge", 1e20, "100000000000000000000"}, ValueCase{"DoubleSmall", 1e-7, "1e-7"},
        ValueCase{"DoubleNaN", kNaN, ""}, ValueCase{"Bool", false, "false"},
        ValueCase{"StrMap", StrMap{{"b", "1"}, {"a", "2"}}, R"({"a":"2","b":"1"})"},
        ValueCase{"IntMap", IntMap{{"x", -1}}, R"({"x":-1})"},
        ValueCase{"FloatMap", FloatMap{{"b", 2.5}, {"a", 1e-6}}, R"({"a":0.000001,"b":2.5})"},
        ValueCase{"FloatMapInfinite", FloatMap{{"a", std::numeric_limits<double>::infinity()}}, ""},
        ValueCase{"BoolMap", BoolMap{{"on", true}}, R"({"on":true})"}, ValueCase{"EmptyMap", IntMap{}, "{}"},
        ValueCase{"StrArray", StrArray{"b", "a"}, R"(["b","a"])"}, ValueCase{"IntArray", IntArray{3, 1}, "[3,1]"},
        ValueCase{"FloatArray", FloatArray{0.5, 100}, "[0.5,100]"},
        ValueCase{"BoolArray", BoolArray{true, false}, "[true,false]"}, ValueCase{"EmptyArray", FloatArray{}, "[]"},
        ValueCase{"Record", ObjectValue::Of(Status{"ok", 2.5, {}}), R"({"auth":"ok","level":2.5})"},
        ValueCase{"RecordNaN", ObjectValue::Of(Status{"ok", kNaN, {}}), ""},
        ValueCase{"RecordList", ObjectValue::Of(std::vector<Status>{{"a", 1, {"r"}}}),
                  R"([{"auth":"a","level":1,"roles":["r"]}])"},
        ValueCase{"Generic", ObjectValue::Of(JsonValue(JsonValue::Object{{"z", 1}, {"a", JsonValue::Array{}}})),
                  R"({"a":[],"z":1})"}),
    [](const auto& param) { return param.param.name; });

TEST(EncodeTest, RecordValueGoesThroughNewMessage) {
  QuopMessage request;
  request.UID = "req-1";
  auto m = NewMessage("evt.auth.status_report", "veltrun-zezire", "object", Status{"authenticated", 0, {"x"}},
                      std::nullopt, std::nullopt, &request);
  // Index 0 is the empty alternative. std::get below throws if something other than an ObjectValue
  // is held.
  ASSERT_NE(m->Value.index(), 0u);
  const auto* held = std::get<ObjectValue>(m->Value).As<Status>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Auth, "authenticated");
  const std::string text = m->SerializeToJson().value();
  EXPECT_NE(text.find(R"("val":{"auth":"authenticated","level":0,"roles":["x"]},"tags":null)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("corid":"req-1")"), std::string::npos) << text;
}

TEST(EncodeTest, DecodedObjectValueGoesBackByteForByte) {
  const std::string payload =
      R"({"type":"evt.x","serv":"s","val_t":"object","val":{"b":1,"a":[2.50, "\u00e9"]},"props":{"k":"v"},)"
      R"("ver":"1","corid":"","ctime":"c","uid":"u"})";
  const Decoded decoded = NewMessageFromBytes(payload);
  ASSERT_NE(decoded.message, nullptr);
  ASSERT_FALSE(decoded.error.has_value());
  // Version is not read from a payload, so it comes back empty.
  EXPECT_EQ(decoded.message->SerializeToJson().value(),
            R"({"type":"evt.x","serv":"s","val_t":"object","val":{"b":1,"a":[2.50, "\u00e9"]},"tags":null,)"
            R"("props":{"k":"v"},"ver":"","corid":"","ctime":"c","uid":"u"})");

  // Once a value is held it is written instead of the raw text.
  QuopMessage copy = *decoded.message;
  copy.Value = ObjectValue::Of(JsonValue(1));
  EXPECT_NE(copy.SerializeToJson().value().find(R"("val":1,)"), std::string::npos);
  // Only "object" messages get their raw text back.
  copy.Value = {};
  // The raw text is still in ValueObj here, but with no value held and another value type "val"
  // falls back to null.
  copy.ValueType = "str_map";
  EXPECT_NE(copy.SerializeToJson().value().find(R"("val":null,)"), std::string::npos);
}

TEST(EncodeTest, RawObjectTextThatIsNotJsonFails) {
  // A string value is kept without its quotes and cannot go back as JSON.
  const Decoded decoded = NewMessageFromBytes(R"({"val_t":"object","val":"abc"})");
  ASSERT_NE(decoded.message, nullptr);
  EXPECT_EQ(decoded.message->ValueObj, "abc");
  EXPECT_FALSE(decoded.message->SerializeToJson().has_value());

  QuopMessage m;
  m.ValueType = "object";
  // Each half is valid JSON but the two together are not one value, so encoding must reject the
  // text rather than paste it into the message.
  m.ValueObj = R"({"a":1} {"b":2})";
  EXPECT_FALSE(m.SerializeToJson().has_value());
}

// ---- reading the value ----

TEST(ValueAccessTest, GetStringValue) {
  // "bin" values are returned as the text from the payload, without decoding.
  const Decoded bin = NewMessageFromBytes(R"({"val_t":"bin","val":"AAEC"})");
  ASSERT_NE(bin.message, nullptr);
  EXPECT_EQ(bin.message->GetStringValue().value(), "AAEC");

  // The error shows the held value: <nil> for none, map[a:false b:true] with sorted keys, [1 2]
  // separated by spaces. In the third case decoding 5 as a string has already failed, so no value
  // is held and the message says <nil>, not 5.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"({"val_t":"int","val":42})", "wrong value type. expected string, got 42"},
      {R"({"val_t":"null"})", "wrong value type. expected string, got <nil>"},
      {R"({"val_t":"string","val":5})", "wrong value type. expected string, got <nil>"},
      {R"({"val_t":"float","val":2.5})", "wrong value type. expected string, got 2.5"},
      {R"({"val_t":"bool_map","val":{"b":true,"a":false}})", "wrong value type. expected string, got map[a:false b:true]"},
      {R"({"val_t":"int_array","val":[1,2]})", "wrong value type. expected string, got [1 2]"},
  };
  for (const auto& [payload, error] : failing) {
    const Decoded d = NewMessageFromBytes(payload);
    // Decoding may report an error for these payloads, but the message must exist, as it is
    // dereferenced next.
    ASSERT_NE(d.message, nullptr) << payload;
    auto value = d.message->GetStringValue();
    ASSERT_FALSE(value.has_value()) << payload;
    EXPECT_EQ(value.error().Text(), error);
  }
}

// Reads the raw text into a caller's object. "AUTH" fills the field named "auth", so names match
// regardless of case, and the unknown "extra" is skipped without an error.
TEST(ValueAccessTest, GetObjectValueDecodesTheRawValue) {
  const Decoded d =
      NewMessageFromBytes(R"({"type":"cmd.auth.login","val_t":"object","val":{"AUTH":"x","level":3,"extra":1}})");
  ASSERT_NE(d.message, nullptr);
  Status status;
  ASSERT_TRUE(d.message->GetObjectValue(status).has_value());
  EXPECT_EQ(status.Auth, "x");
  EXPECT_EQ(status.Level, 3);

  // A generic target keeps every member, and the keys keep the case they had in the payload.
  JsonValue generic;
  ASSERT_TRUE(d.message->GetObjectValue(generic).has_value());
  EXPECT_EQ(generic, JsonValue(JsonValue::Object{{"AUTH", "x"}, {"level", 3}, {"extra", 1}}));

  // A number cannot fill the text field "auth", so reading fails although the payload itself
  // decoded into a message.
  const Decoded wrong = NewMessageFromBytes(R"({"val_t":"object","val":{"auth":5}})");
  ASSERT_NE(wrong.message, nullptr);
  EXPECT_FALSE(wrong.message->GetObjectValue(status).has_value());

  // The kept text is plain without quotes, which is not JSON, so even the generic target cannot
  // take it.
  const Decoded text = NewMessageFromBytes(R"({"val_t":"object","val":"plain"})");
  ASSERT_NE(text.message, nullptr);
  EXPECT_FALSE(text.message->GetObjectValue(generic).has_value());

  // A default message has neither raw text nor a held value, and reading an object from it is an
  // error.
  QuopMessage none;
  EXPECT_FALSE(none.GetObjectValue(status).has_value());
}

}  // namespace
}  // namespace quop
