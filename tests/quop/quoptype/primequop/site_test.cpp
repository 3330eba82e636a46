/*
 * Pins how a Site is read from JSON, written back, searched and changed. The JSON cases decode a
 * document and compare the encoded result byte for byte, or expect one wrong type to fail the
 * whole decode. The time cases test the rules for date texts on their own. The remaining tests
 * build small sites in memory and check lookups, removals and updates by position, because list
 * order and duplicate IDs are part of the behaviour.
 */
#include "quop/quoptype/primequop/site.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace quop::primequop {
namespace {

constexpr const char* kNoServices = R"("service":{"fireAlarm":null})";

// Puts the members in front of "service", which is written even for an empty site. It suits only
// members the encoder places there: "mode" and "timer" come after "service", so their cases spell
// out the document.
std::string siteDoc(const std::string& members) {
  return "{" + members + (members.empty() ? "" : ",") + kNoServices + "}";
}

struct RoundTripCase {
  std::string name;
  std::string input;
  std::string output;  // empty: the input itself
};
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class SiteRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(SiteRoundTrip, DecodesAndWritesTheDocument) {
  Site site;
  // The second decode runs only when the first has failed, to fetch the error text for the
  // message.
  ASSERT_TRUE(json::DecodeJson(GetParam().input, site)) << json::DecodeJson(GetParam().input, site).error().Text();
  const std::string expected = GetParam().output.empty() ? GetParam().input : GetParam().output;
  EXPECT_EQ(json::EncodeJson(site).value(), expected);
}

// Holds an empty "intf" next to null "props", so the round trip also checks that [] and null are
// not turned into each other.
const std::string kFullDevice =
    R"({"quop":{"adapter":"zw","address":"4","group":"ch_0"},"client":{"name":"Lamp","openStateType":"door"},)"
    R"("functionality":"lighting","services":{"meter_elec":{"intf":[],"props":null},)"
    R"("out_bin_switch":{"addr":"/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0","enabled":true,)"
    R"("intf":["cmd.binary.set","evt.binary.report"],"props":{"is_secure":false,"sup_units":["W"]}}},)"
    R"("id":4,"lrn":true,"model":"zw_1_2","modelAlias":"Wall plug","param":{"power":1.5},"problem":true,)"
    R"("room":2,"changes":{"name":"x"},"thing":7,"type":{"subtype":null,"type":"appliance"}})";

// What {"id":3} is written as: an unset room is null here, whereas a thing without a room gets 0.
const std::string kEmptyDevice =
    R"({"quop":{"adapter":"","address":"","group":""},"client":{},"functionality":null,"services":null,"id":3,)"
    R"("lrn":false,"model":"","modelAlias":"","param":null,"problem":false,"room":null,"changes":null,)"
    R"("thing":null,"type":null})";

// The members from "lighting" to "triggers" take five JSON kinds: object, null, array, boolean and
// text. Each must come back as given. The heating values 21.5 and 20 show that a whole number is
// written without a fraction.
const std::string kFullRoom =
    R"({"alias":"Kitchen","id":2,"param":{"heating":{"desired":21.5,"target":20,"thermostat":true,)"
    R"("actuator":true,"power":"off"},"lighting":{"on":[1,2]},"security":null,"sensors":["temp"],)"
    R"("shading":false,"triggers":"x"},"client":{"name":"K"},"type":"kitchen","area":9,"outside":true})";

// What is left out depends on the member: empty lists, ID 0 and a false "problem" vanish from the
// site, but a room's empty "sensors" stays [] and is distinct from null. Action keys are read as
// numbers, so room "012" is written as "12", and an empty action object such as "3":{} becomes
// null. Times are shortened, .500 to .5 and .000+00:00 to Z. A timer accepts "action" and writes
// "Action".
INSTANTIATE_TEST_SUITE_P(
    Cases, SiteRoundTrip,
    testing::Values(
        RoundTripCase{"empty_site_writes_only_service", "{}", siteDoc("")},
        RoundTripCase{"empty_lists_are_omitted", R"({"id":0,"device":[],"thing":[],"mode":[],"problem":false})",
                      siteDoc("")},
        RoundTripCase{"site_id_and_problem", R"({"id":5,"service":{"fireAlarm":{"armed":true}},"problem":true})", ""},
        RoundTripCase{"device_with_every_member", siteDoc(R"("device":[)" + kFullDevice + "]"), ""},
        RoundTripCase{"device_defaults_written_as_null", R"({"device":[{"id":3}]})",
                      siteDoc(R"("device":[)" + kEmptyDevice + "]")},
        RoundTripCase{"thing_without_devices_or_props", R"({"thing":[{"id":1,"devices":[],"props":{}}]})",
                      siteDoc(R"("thing":[{"id":1,"addr":"","name":"","room":0}])")},
        RoundTripCase{"thing_with_devices_and_props",
                      siteDoc(R"("thing":[{"id":1,"addr":"zw:4","name":"Plug","devices":[4,5],"props":{"a":"b"},"room":2}])"),
                      ""},
        RoundTripCase{"room_with_every_member", siteDoc(R"("room":[)" + kFullRoom + "]"), ""},
        RoundTripCase{"room_empty_sensors_kept_apart_from_null",
                      R"({"room":[{"id":1,"param":{"sensors":[]}},{"id":2}]})",
                      siteDoc(R"("room":[{"alias":"","id":1,"param":{"heating":{"desired":0,"target":0,)"
                              R"("thermostat":false,"actuator":false,"power":""},"lighting":null,"security":null,)"
                              R"("sensors":[],"shading":null,"triggers":null},"client":{},"type":null,"area":null,)"
                              R"("outside":false},{"alias":"","id":2,"param":{"heating":{"desired":0,"target":0,)"
                              R"("thermostat":false,"actuator":false,"power":""},"lighting":null,"security":null,)"
                              R"("sensors":null,"shading":null,"triggers":null},"client":{},"type":null,"area":null,)"
                              R"("outside":false}])")},
        RoundTripCase{"area", siteDoc(R"("area":[{"id":9,"name":"Flat","type":"home","props":{"hNumber":"H0101","transNr":"7"}}])"),
                      ""},
        RoundTripCase{"house_time_fraction_trimmed",
                      R"({"house":{"learning":null,"mode":"home","time":"2023-04-05T06:07:08.500+02:00"}})",
                      siteDoc(R"("house":{"learning":null,"mode":"home","time":"2023-04-05T06:07:08.5+02:00"})")},
        RoundTripCase{"house_zero_fraction_and_zero_offset",
                      R"({"house":{"learning":{"on":true},"mode":"away","time":"2023-04-05T06:07:08.000+00:00"}})",
                      siteDoc(R"("house":{"learning":{"on":true},"mode":"away","time":"2023-04-05T06:07:08Z"})")},
        RoundTripCase{"house_without_time_writes_zero_time", R"({"house":{}})",
                      siteDoc(R"("house":{"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"})")},
        RoundTripCase{"null_house_and_hub_are_omitted", R"({"house":null,"hub":null})", siteDoc("")},
        RoundTripCase{"hub", siteDoc(R"("hub":{"mode":{"current":"home","prev":"away"}})"), ""},
        RoundTripCase{"mode_after_service",
                      R"({"service":{"fireAlarm":null},"mode":[{"id":"home","action":{"device":{"4":true},"room":null}}]})",
                      ""},
        RoundTripCase{"shortcut_keys_are_decimal_ids",
                      R"({"shortcut":[{"id":1,"client":{"name":"Night"},"action":{"device":{"12":{"power":"off"},"3":{}},"room":{"012":{"x":1}}}}]})",
                      R"({"shortcut":[{"id":1,"client":{"name":"Night"},"action":{"device":{"12":{"power":"off"},"3":null},)"
                      R"("room":{"12":{"x":1}}}}],)" +
                          std::string(kNoServices) + "}"},
        RoundTripCase{"timer_keys_read_in_any_case_written_capitalised",
                      R"({"timer":[{"action":{"type":"mode","shortcut":2,"mode":"sleep","action":{"device":null,"room":null}},)"
                      R"("client":{},"enabled":true,"time":{"h":7},"id":30}]})",
                      std::string(R"({"service":{"fireAlarm":null},"timer":[{"Action":{"Type":"mode","Shortcut":2,)")
                      + R"("Mode":"sleep","Action":{"device":null,"room":null}},"client":{},"enabled":true,"time":{"h":7},)"
                      R"("id":30}]})"}),
    [](const testing::TestParamInfo<RoundTripCase>& c) { return c.param.name; });

class SiteDecodeFails : public testing::TestWithParam<std::string> {};

// SiteFromResponse drops just the bad member, but decoding a Site directly gives no such partial
// success: one wrong value, however deeply nested, fails the call.
TEST_P(SiteDecodeFails, AWrongTypeFailsTheWholeSite) {
  Site site;
  EXPECT_FALSE(json::DecodeJson(GetParam(), site)) << GetParam();
}

// The numeric cases sit at the edges of 32 bits: 2147483648 is one above the largest value and
// -2147483649 one below the smallest. Action keys follow the same range, so "99999999999" fails
// just as "twelve" does. Quoted numbers are not converted, and a house time given as a number is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SiteDecodeFails,
    testing::Values(R"({"device":[{"id":"4"}]})", R"({"device":[{"id":4.5}]})", R"({"device":[{"room":"2"}]})",
                    R"({"device":[{"services":{"s":{"intf":[1]}}}]})", R"({"device":[{"client":{"name":5}}]})",
                    R"({"thing":[{"props":{"a":1}}]})", R"({"thing":[{"devices":[2147483648]}]})",
                    R"({"room":[{"param":{"heating":{"desired":"warm"}}}]})", R"({"room":[{"area":true}]})",
                    R"({"area":[{"props":[]}]})", R"({"house":{"time":"yesterday"}})", R"({"house":{"time":1680674828}})",
                    R"({"shortcut":[{"action":{"device":{"twelve":{}}}}]})",
                    R"({"shortcut":[{"action":{"room":{"99999999999":{}}}}]})", R"({"timer":[{"Action":{"Shortcut":"2"}}]})",
                    R"({"id":-2147483649})", R"({"device":{}})", R"({"service":[]})", R"([])"),
    testsupport::ByText());

// The calendar is checked, not just the digit pattern: 29 February passes in 2024 and fails in
// 2023. Lower-case t and z pass, while a space as separator, second 60, an offset without a colon
// and a trailing blank fail. Year 0 at +01:00 must pass although its UTC instant, 23:00 on the day
// before, lies before year 0.
TEST(SiteTime, ParsesOnlyRfc3339AndKeepsTheInstant) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-02-29T23:59:59Z", true},         {"2023-02-29T10:00:00Z", false},
      {"2023-04-31T10:00:00Z", false},        {"2023-13-01T10:00:00Z", false},
      {"2023-04-05t06:07:08z", true},         {"2023-04-05 06:07:08Z", false},
      {"2023-04-05T24:00:00Z", false},        {"2023-04-05T06:60:00Z", false},
      {"2023-04-05T06:07:60Z", false},        {"2023-04-05T06:07:08", false},
      {"2023-04-05T06:07:08.Z", false},       {"2023-04-05T06:07:08+0200", false},
      {"2023-04-05T06:07:08+24:00", false},   {"2023-04-05T06:07:08Z ", false},
      {"23-04-05T06:07:08Z", false},          {"0000-01-01T00:00:00+01:00", true},
      {"9999-12-31T23:59:59.999999999Z", true}, {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(ParseSiteTime(text).has_value(), ok) << text;
  }
  EXPECT_EQ(ParseSiteTime("x").error().Text(), "parsing time \"x\" as RFC 3339: bad date");

  // 01:00 at +01:00 and 00:00 in UTC are one instant, so the utc values are equal. The offset is
  // kept beside it, which lets formatting give back the local time.
  const auto plusOne = ParseSiteTime("2023-01-01T01:00:00+01:00").value();
  const auto utc = ParseSiteTime("2023-01-01T00:00:00Z").value();
  EXPECT_EQ(plusOne.utc, utc.utc);
  EXPECT_EQ(FormatSiteTime(plusOne), "2023-01-01T01:00:00+01:00");
  // Ten fraction digits are accepted but nine are kept, so the text does not come back unchanged.
  EXPECT_EQ(FormatSiteTime(ParseSiteTime("2023-01-01T00:00:00.1234567891-09:30").value()),
            "2023-01-01T00:00:00.123456789-09:30");
  EXPECT_EQ(FormatSiteTime(ParseSiteTime("0000-01-01T00:00:00+01:00").value()), "0000-01-01T00:00:00+01:00");
  // The default value is the start of year 1, the same text a house without "time" writes.
  EXPECT_EQ(FormatSiteTime(SiteTime{}), "0001-01-01T00:00:00Z");
}

// A site with the IDs 1 and 5 in each of the six lists, and the label of its not-found text.
struct ComponentCase {
  std::string component;
  std::string label;
};
void PrintTo(const ComponentCase& c, std::ostream* out) { *out << c.component; }

// Leaves the members other than ID at their defaults; T must be default constructible and have an
// accessible ID.
template <class T>
T part(std::int32_t id) {
  T record;
  record.ID = id;
  return record;
}

Device device(std::int32_t id, std::string model) {
  auto record = part<Device>(id);
  record.Model = std::move(model);
  return record;
}

Area area(std::int32_t id, std::string name) {
  auto record = part<Area>(id);
  record.Name = std::move(name);
  return record;
}

// IDs go in as given, duplicates included, so an index expected by a test is the position in this
// argument list.
Site siteWithIds(std::initializer_list<std::int32_t> ids) {
  Site site;
  for (auto id : ids) {
    site.Devices.push_back(part<Device>(id));
    site.Things.push_back(part<Thing>(id));
    site.Rooms.push_back(part<Room>(id));
    site.Areas.push_back(part<Area>(id));
    site.Shortcuts.push_back(part<Shortcut>(id));
    site.Timers.push_back(part<Timer>(id));
  }
  return site;
}

class SiteComponents : public testing::TestWithParam<ComponentCase> {};

TEST_P(SiteComponents, FindAndRemoveActOnTheNamedListOnly) {
  const auto& [component, label] = GetParam();
  Site site = siteWithIds({1, 5});
  EXPECT_EQ(site.FindIndex(component, 5), 1);
  EXPECT_EQ(site.FindIndex(component, 2), -1);

  ASSERT_TRUE(site.RemoveWithID(component, 1));
  EXPECT_EQ(site.FindIndex(component, 1), -1);
  EXPECT_EQ(site.FindIndex(component, 5), 0);
  // siteWithIds put ID 1 at index 0 of each list, so finding it there in a list other than the one
  // under test shows that the removal did not touch that list.
  EXPECT_EQ(site.FindIndex(component == "device" ? "thing" : "device", 1), 0) << "another list changed";

  // The error names the list by its capitalised label, while the lookup takes the lower-case
  // component name.
  const auto missing = site.RemoveWithID(component, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "RemoveWithID: " + label + " ID:9 not found");
}

INSTANTIATE_TEST_SUITE_P(Cases, SiteComponents,
                         testing::Values(ComponentCase{"device", "Device"}, ComponentCase{"thing", "Thing"},
                                         ComponentCase{"room", "Room"}, ComponentCase{"area", "Area"},
                                         ComponentCase{"shortcut", "Shortcut"}, ComponentCase{"timer", "Timer"}),
                         [](const testing::TestParamInfo<ComponentCase>& c) { return c.param.component; });

std::vector<std::int32_t> deviceIds(const Site& site) {
  std::vector<std::int32_t> ids;
  for (const auto& device : site.Devices) ids.push_back(device.ID);
  return ids;
}

// An answer of -1 has two meanings: no such ID, or a component that cannot be searched. The log
// tells them apart, since a plain miss writes no line. With IDs 3, 7, 7 the lookup of 7 gives 1,
// the first match.
TEST(SiteFindIndex, AnswersTheFirstMatchAndRejectsOtherComponents) {
  testsupport::LogCapture log;
  Site site = siteWithIds({3, 7, 7});
  EXPECT_EQ(site.FindIndex("device", 7), 1);
  EXPECT_EQ(Site{}.FindIndex("device", 0), -1);
  EXPECT_EQ(log.Lines().size(), 0U);

  EXPECT_EQ(site.FindIndex("house", 3), -1);
  // Component names are matched with case, so "Device" is unknown too and adds the second log
  // line.
  EXPECT_EQ(site.FindIndex("Device", 3), -1);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].text, "Component does not support find index.");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
}

// Removal does not keep the order: taking 1 out of {1, 2, 3} gives {3, 2}. An index obtained
// earlier may therefore point to another part afterwards and has to be looked up again.
TEST(SiteRemoveWithID, MovesTheLastPartIntoTheGap) {
  Site site = siteWithIds({1, 2, 3});
  ASSERT_TRUE(site.RemoveWithID("device", 1));
  EXPECT_EQ(deviceIds(site), (std::vector<std::int32_t>{3, 2}));

  site = siteWithIds({1, 2, 3});
  ASSERT_TRUE(site.RemoveWithID("device", 3));
  EXPECT_EQ(deviceIds(site), (std::vector<std::int32_t>{1, 2}));

  // One call removes one match, so two devices with ID 4 need two calls.
  site = siteWithIds({4, 4});
  ASSERT_TRUE(site.RemoveWithID("device", 4));
  EXPECT_EQ(deviceIds(site), (std::vector<std::int32_t>{4}));
  ASSERT_TRUE(site.RemoveWithID("device", 4));
  EXPECT_TRUE(site.Devices.empty());
}

// Here the returned error is the only report, unlike FindIndex, which logs an unsupported
// component. "mode" is refused although it is a list, as its IDs are texts such as "home".
TEST(SiteRemoveWithID, RefusesComponentsWithoutIdsSilently) {
  testsupport::LogCapture log;
  Site site = siteWithIds({1});
  for (const std::string component : {"mode", "house", "hub", "service", ""}) {
    const auto result = site.RemoveWithID(component, 1);
    ASSERT_FALSE(result) << component;
    EXPECT_EQ(result.error().Text(), "RemoveWithID: " + component + " does not support removal");
  }
  EXPECT_EQ(log.Lines().size(), 0U);
  EXPECT_EQ(deviceIds(site), (std::vector<std::int32_t>{1}));
}

TEST(SiteUpdate, ReplacesTheWholeFirstPartOrAppends) {
  Site site;
  Area flat = area(2, "Flat");
  flat.Type = "home";
  flat.Props = {"H1", "7"};
  site.UpdateArea(flat);
  site.UpdateArea(area(3, "Garage"));
  ASSERT_EQ(site.Areas.size(), 2U);

  // The new area sets neither type nor props, so their empty values in the output show that the
  // old part is replaced and not merged. A caller must pass the complete part or lose what it
  // leaves out.
  site.UpdateArea(area(2, "Home"));
  ASSERT_EQ(site.Areas.size(), 2U);
  EXPECT_EQ(json::EncodeJson(site.Areas[0]).value(),
            R"({"id":2,"name":"Home","type":"","props":{"hNumber":"","transNr":""}})");
  EXPECT_EQ(site.Areas[1].Name, "Garage");

  // AddDevice does not look for an existing ID, so two devices with ID 1 stand side by side. The
  // update then turns "a" into "c" and leaves "b" alone.
  site.AddDevice(device(1, "a"));
  site.AddDevice(device(1, "b"));
  site.UpdateDevice(device(1, "c"));
  ASSERT_EQ(site.Devices.size(), 2U);
  EXPECT_EQ(site.Devices[0].Model, "c");
  EXPECT_EQ(site.Devices[1].Model, "b");

  // These four lists are still empty, so each update appends its part, which is then found at
  // index 0.
  site.UpdateTimer(part<Timer>(8));
  site.UpdateShortcut(part<Shortcut>(8));
  site.UpdateThing(part<Thing>(8));
  site.UpdateRoom(part<Room>(8));
  EXPECT_EQ(site.FindIndex("timer", 8), 0);
  EXPECT_EQ(site.FindIndex("shortcut", 8), 0);
  EXPECT_EQ(site.FindIndex("thing", 8), 0);
  EXPECT_EQ(site.FindIndex("room", 8), 0);
}

}  // namespace
}  // namespace quop::primequop
