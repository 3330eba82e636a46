/*
 * Checks how topics become addresses and addresses become topics again, and how a global prefix is
 * joined to a topic and split off. Two tables drive the parser and the serialiser, one test per
 * row, and plain tests below them cover the component writer and the prefix helpers. The
 * directions are not exact inverses: a topic may parse and serialise to different text, or to
 * none. Serialising can also fill in an empty payload type on the address itself, so the checks
 * depend on when it is called.
 */
#include "quop/message/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/support/case_name.h"

namespace quop {
namespace {

// For a topic that must fail, serialised is not read, since the test returns before reaching it.
struct ParseCase {
  std::string name;
  std::string topic;
  std::optional<Address> expected;  // nullopt: the parse fails
  std::string serialised;           // what the parsed address serialises to
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages,
// so it must stay in the namespace of the type.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesAndSerialises) {
  const ParseCase& c = GetParam();
  auto parsed = NewAddressFromString(c.topic);
  // Every malformed topic must give the same error text, whichever segment is at fault.
  if (!c.expected) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), "Incorrectly formatted address");
    return;
  }
  // An assertion rather than an expectation: it leaves the test here, before the lines below
  // dereference a result that holds no address.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // Compare before serialising. For "pt:/mt:evt/rt:discovery" the payload type is still empty
  // here, and Serialize then sets it to "j1", which would no longer equal the expected address.
  EXPECT_EQ(*parsed, *c.expected);
  EXPECT_EQ(parsed->Serialize(), c.serialised);
}

// The arguments follow the field order of Address, and all are strings, so two swapped ones still
// compile. The trailing defaults leave a topic's absent parts empty.
Address make(std::string prefix, std::string pt, std::string mt, std::string rt, std::string rn = "",
             std::string ad = "", std::string sv = "", std::string svAd = "") {
  return Address{std::move(prefix), std::move(pt), std::move(mt), std::move(rt),
                 std::move(rn),     std::move(ad), std::move(sv), std::move(svAd)};
}

// An empty serialised text with an expected address means that the parse succeeds but the resource
// type selects no layout, as for "pt:j1/xx:1/mt:evt", which has no "rt". A bare "+" is refused
// here although Serialize can write one, so a wildcard topic does not parse back.
INSTANTIATE_TEST_SUITE_P(
    Topics, ParseTest,
    ::testing::Values(ParseCase{"DeviceServiceTopic", "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2",
                                make("", "j1", "evt", "dev", "a", "1", "meter_elec", "2"),
                                "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:meter_elec/ad:2"},
                      ParseCase{"GlobalPrefix", "hub/pt:j1/mt:cmd/rt:discovery", make("hub", "j1", "cmd", "discovery"),
                                "hub/pt:j1/mt:cmd/rt:discovery"},
                      ParseCase{"AppTopic", "pt:j1/mt:evt/rt:app/rn:orvello/ad:1",
                                make("", "j1", "evt", "app", "orvello", "1"), "pt:j1/mt:evt/rt:app/rn:orvello/ad:1"},
                      // Unknown keys are ignored, wherever they stand.
                      ParseCase{"UnknownKeyIgnored", "pt:j1/xx:1/mt:evt", make("", "j1", "evt", ""), ""},
                      ParseCase{"UnknownKeysBetweenKnownOnes", "pt:j1/abc:1/x:2/mt:cmd/rt:discovery",
                                make("", "j1", "cmd", "discovery"), "pt:j1/mt:cmd/rt:discovery"},
                      // An empty service name sends the second "ad" to the resource address.
                      ParseCase{"EmptyServiceSendsAddressToResource", "pt:j1/mt:evt/rt:dev/rn:a/ad:1/sv:/ad:2",
                                make("", "j1", "evt", "dev", "a", "2"), "pt:j1/mt:evt/rt:dev/rn:a/ad:2/sv:/ad:"},
                      // A later segment of the same role wins; order is not checked.
                      ParseCase{"LaterSegmentWinsInAnyOrder", "rt:app/pt:j1/mt:evt/mt:cmd/rn:x/ad:3",
                                make("", "j1", "cmd", "app", "x", "3"), "pt:j1/mt:cmd/rt:app/rn:x/ad:3"},
                      // First segment without ":" is the prefix, also an empty one; an empty topic is one.
                      ParseCase{"EmptyPrefix", "/pt:j1/mt:cmd/rt:discovery", make("", "j1", "cmd", "discovery"),
                                "pt:j1/mt:cmd/rt:discovery"},
                      ParseCase{"EmptyTopic", "", make("", "", "", ""), ""},
                      ParseCase{"EmptyPayloadType", "pt:/mt:evt/rt:discovery", make("", "", "evt", "discovery"),
                                "pt:j1/mt:evt/rt:discovery"},
                      // Malformed segments.
                      ParseCase{"SegmentWithTwoColons", "pt:j1/mt:evt/rt:app/rn:a/ad:1:2", std::nullopt, ""},
                      ParseCase{"WildcardSegment", "pt:j1/+/rt:dev", std::nullopt, ""},
                      ParseCase{"SegmentsWithoutColon", "a/b", std::nullopt, ""},
                      ParseCase{"TrailingSlash", "pt:j1/mt:evt/", std::nullopt, ""},
                      ParseCase{"FirstSegmentWithTwoColons", "a:b:c/pt:j1", std::nullopt, ""},
                      ParseCase{"EmptySegment", "pt:j1//mt:evt", std::nullopt, ""}),
    testsupport::ByName());

struct SerialiseCase {
  std::string name;
  Address address;
  std::string expected;
};
void PrintTo(const SerialiseCase& c, std::ostream* out) { *out << c.name; }

class SerialiseTest : public ::testing::TestWithParam<SerialiseCase> {};

TEST_P(SerialiseTest, WritesTheLayoutOfTheResourceType) {
  // A copy, because Serialize may change the address while the parameter must keep its original
  // payload type for the last check.
  Address address = GetParam().address;
  EXPECT_EQ(address.Serialize(), GetParam().expected);
  // The default is stored in the address as well as written to the topic; a payload type already
  // set stays as it was.
  EXPECT_EQ(address.PayloadType, GetParam().address.PayloadType.empty() ? "j1" : GetParam().address.PayloadType);
}

// The resource type decides where the topic ends: "dev" writes all parts, even empty ones, "app",
// "cloud" and "ad" stop after the resource address, and "discovery" stops after the type itself.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SerialiseTest,
    ::testing::Values(
        SerialiseCase{"DeviceWithEmptyFields", make("", "", "", "dev"), "pt:j1/mt:/rt:dev/rn:/ad:/sv:/ad:"},
        SerialiseCase{"AppWithWildcardMessageType", make("", "j1", "+", "app", "veltrun-zezire", "1"),
                      "pt:j1/+/rt:app/rn:veltrun-zezire/ad:1"},
        SerialiseCase{"DeviceWithWildcards", make("", "j1", "evt", "dev", "#", "+", "meter_elec", "#"),
                      "pt:j1/mt:evt/rt:dev/#/+/sv:meter_elec/#"},
        SerialiseCase{"CloudLeavesOutTheService",
                      make("", "j1", "rsp", "cloud", "backend-service", "1", "ignored", "9"),
                      "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:1"},
        SerialiseCase{"AdapterType", make("", "j1", "evt", "ad", "x", "1"), "pt:j1/mt:evt/rt:ad/rn:x/ad:1"},
        SerialiseCase{"DiscoveryLeavesOutTheResource", make("", "j1", "evt", "discovery", "x", "1"),
                      "pt:j1/mt:evt/rt:discovery"},
        SerialiseCase{"UnknownTypeWritesNothing", make("", "j1", "evt", "thing"), ""},
        SerialiseCase{"TypeIsCaseSensitive", make("", "j1", "evt", "Dev"), ""},
        SerialiseCase{"UnknownTypeKeepsThePrefix", make("p", "j1", "evt", "thing"), "p/"},
        SerialiseCase{"PrefixAndDefaultPayloadType", make("p", "", "cmd", "discovery"), "p/pt:j1/mt:cmd/rt:discovery"}),
    testsupport::ByName());

TEST(AddressTest, PrepCompWritesBareWildcardsAndKeyValueOtherwise) {
  const Address address;
  EXPECT_EQ(address.prepComp("rn", "+"), "+");
  EXPECT_EQ(address.prepComp("ad", "#"), "#");
  EXPECT_EQ(address.prepComp("rn", ""), "rn:");
  EXPECT_EQ(address.prepComp("sv", "meter_elec"), "sv:meter_elec");
  // Only a value that is exactly one wildcard character loses its key.
  EXPECT_EQ(address.prepComp("sv", "++"), "sv:++");
}

TEST(GlobalPrefixTest, AddsThePrefix) {
  EXPECT_EQ(AddGlobalPrefixToTopic("p", "/x"), "p/x");
  EXPECT_EQ(AddGlobalPrefixToTopic("p", "x"), "p/x");
  EXPECT_EQ(AddGlobalPrefixToTopic(" ", "x"), "x");
  // A topic that starts with a slash is appended to the prefix as it is, even a blank one; the
  // blank prefix is dropped only when the slash would have to be added.
  EXPECT_EQ(AddGlobalPrefixToTopic(" ", "/x"), " /x");
  EXPECT_EQ(AddGlobalPrefixToTopic(" p ", "x"), " p /x");  // used untrimmed
  EXPECT_EQ(AddGlobalPrefixToTopic("", "x"), "x");
  EXPECT_EQ(AddGlobalPrefixToTopic("p", ""), "p/");
  EXPECT_EQ(AddGlobalPrefixToTopic("", ""), "");
}

TEST(GlobalPrefixTest, DetachesEverythingBeforeTheFirstPayloadTypeSegment) {
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/b/pt:j1/mt:evt"), Split("a/b", "pt:j1/mt:evt"));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("pt:j1/mt:evt"), Split("", "pt:j1/mt:evt"));
  // Without a payload type segment both halves are empty, so the text of the topic is not handed
  // back.
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/b"), Split("", ""));
  EXPECT_EQ(DetachGlobalPrefixFromTopic(""), Split("", ""));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("/pt:j1"), Split("", "pt:j1"));
  // "pt:" counts anywhere in a segment, so "xpt:1" already ends the prefix, and the split falls at
  // the slash before that segment.
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/xpt:1/pt:j1"), Split("a", "xpt:1/pt:j1"));
  EXPECT_EQ(DetachGlobalPrefixFromTopic("a/pt:j1/pt:j2/"), Split("a", "pt:j1/pt:j2/"));
}

}  // namespace
}  // namespace quop
