/*
 * Checks without a broker how notifications are decoded, filtered and applied to a site. In the
 * site tests a JSON text becomes a Notify through notifyFrom, UpdateSite applies it to a fresh
 * site from startSite, and the result is flattened by summary into one string to compare. An
 * unchanged site therefore equals kStart. The other tests cover the typed accessors, the encoding
 * back to JSON, the filter, and the step from a received message to a Notify.
 */
#include "quop/quoptype/primequop/notify.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace quop::primequop {
namespace {

// The text has to decode as a Notify by itself; a param that does not fit its component is still
// fine, since it is kept raw. EXPECT is used because ASSERT cannot return from a function with a
// result, so after a failure the test goes on with whatever was decoded.
Notify notifyFrom(const std::string& text) {
  Notify notify;
  auto status = json::DecodeJson(text, notify);
  EXPECT_TRUE(status) << text;
  return notify;
}

// devices 1 "one" and 2 "two", things 12 and 13, room 5, area 8, shortcut 20, timer 30
Site startSite() {
  // Built anew on each call, so a test may change its site freely. kStart spells out the same
  // content and has to be changed together with this.
  Site site;
  for (auto [id, model] : {std::pair{1, "one"}, std::pair{2, "two"}}) {
    Device device;
    device.ID = id;
    device.Model = model;
    site.Devices.push_back(device);
  }
  for (auto id : {12, 13}) {
    Thing thing;
    thing.ID = id;
    site.Things.push_back(thing);
  }
  // emplace_back returns the new element, which lets the ID be set in place.
  site.Rooms.emplace_back().ID = 5;
  site.Areas.emplace_back().ID = 8;
  site.Shortcuts.emplace_back().ID = 20;
  site.Timers.emplace_back().ID = 30;
  return site;
}

// The IDs of each list, devices with their models: "d:1=one,2=two t:12,13 r:5 a:8 s:20 tm:30".
template <class T>
std::string idList(const std::vector<T>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ",";
    out += std::to_string(item.ID);
    // The branch is dropped at compile time for other types, which therefore need no Model.
    // Showing the model makes it visible whether an edit replaced a device; for the other kinds
    // just the IDs are compared.
    if constexpr (std::is_same_v<T, Device>) out += "=" + item.Model;
  }
  return out;
}

// List order counts, and an empty list leaves its label with nothing behind it: deleting room 5
// turns "r:5 a:8" into "r: a:8".
std::string summary(const Site& site) {
  return "d:" + idList(site.Devices) + " t:" + idList(site.Things) + " r:" + idList(site.Rooms) +
         " a:" + idList(site.Areas) + " s:" + idList(site.Shortcuts) + " tm:" + idList(site.Timers);
}

// Equals summary(startSite()) and is the expected value wherever a notification must change
// nothing.
const std::string kStart = "d:1=one,2=two t:12,13 r:5 a:8 s:20 tm:30";

// `appsSync` is passed on to UpdateSite and decides whether shortcuts and timers are handled at
// all.
struct UpdateCase {
  std::string name;
  std::string notify;
  bool appsSync;
  std::string expected;  // summary of the site afterwards
  std::string log;       // a line that must be logged, empty for none in particular
};
void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateSiteCases : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateSiteCases, AppliesTheNotification) {
  // Has to exist before UpdateSite runs, or the lines it logs would be missed.
  testsupport::LogCapture log;
  Site site = startSite();
  auto status = UpdateSite(site, notifyFrom(GetParam().notify), GetParam().appsSync);
  // Doing nothing is also a success: skipped components, unknown commands and deletes of missing
  // IDs return no error.
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(summary(site), GetParam().expected);
  if (!GetParam().log.empty()) {
    bool found = false;
    // The whole line must match here, not a fragment of it, so a change to the wording of a
    // message breaks these cases.
    for (const auto& line : log.Lines()) found = found || line.text == GetParam().log;
    EXPECT_TRUE(found) << "missing log line: " << GetParam().log;
  }
}

// IDs of deletes are converted, not rejected: 12.7 becomes 12, and 1e12 is limited to 2147483647,
// the largest 32-bit value, which is then not found. Without apps sync an unfamiliar component
// such as "Device" is skipped like a shortcut; with it, "mode" and "hub" get as far as the
// messages about unknown components.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSiteCases,
    testing::Values(
        UpdateCase{"add_of_existing_id_changes_nothing",
                   R"({"cmd":"add","component":"device","param":{"id":1,"model":"new"}})", false, kStart, ""},
        UpdateCase{"add_of_new_id_appends", R"({"cmd":"add","component":"device","param":{"id":3,"model":"new"}})",
                   false, "d:1=one,2=two,3=new t:12,13 r:5 a:8 s:20 tm:30", ""},
        UpdateCase{"edit_replaces_the_part",
                   R"({"cmd":"edit","component":"device","param":{"id":2,"model":"new"},"changes":{"model":"new"}})",
                   false, "d:1=one,2=new t:12,13 r:5 a:8 s:20 tm:30", ""},
        UpdateCase{"edit_of_missing_id_appends", R"({"cmd":"edit","component":"area","param":{"id":4}})", false,
                   "d:1=one,2=two t:12,13 r:5 a:8,4 s:20 tm:30", "Command: edit & Component:area"},
        UpdateCase{"delete_truncates_a_fractional_id", R"({"cmd":"delete","component":"thing","id":12.7})", false,
                   "d:1=one,2=two t:13 r:5 a:8 s:20 tm:30", "thing with ID:12 is deleted"},
        UpdateCase{"delete_ignores_param", R"({"cmd":"delete","component":"room","id":5,"param":{"id":9}})", false,
                   "d:1=one,2=two t:12,13 r: a:8 s:20 tm:30", "room with ID:5 is deleted"},
        UpdateCase{"delete_of_missing_id_logs_not_found", R"({"cmd":"delete","component":"thing","id":99})", false,
                   kStart, "RemoveWithID: Thing ID:99 not found"},
        UpdateCase{"delete_id_saturates_at_32_bits", R"({"cmd":"delete","component":"device","id":1e12})", false,
                   kStart, "RemoveWithID: Device ID:2147483647 not found"},
        UpdateCase{"shortcut_skipped_without_apps_sync", R"({"cmd":"add","component":"shortcut","param":{"id":21}})",
                   false, kStart, "Component skipped"},
        UpdateCase{"timer_delete_skipped_without_apps_sync", R"({"cmd":"delete","component":"timer","id":30})", false,
                   kStart, "Component skipped"},
        UpdateCase{"shortcut_added_with_apps_sync", R"({"cmd":"add","component":"shortcut","param":{"id":21}})",
                   true, "d:1=one,2=two t:12,13 r:5 a:8 s:20,21 tm:30", ""},
        UpdateCase{"timer_edited_with_apps_sync",
                   R"({"cmd":"edit","component":"timer","param":{"id":31,"action":{"type":"mode"}}})", true,
                   "d:1=one,2=two t:12,13 r:5 a:8 s:20 tm:30,31", ""},
        UpdateCase{"timer_deleted_with_apps_sync", R"({"cmd":"delete","component":"timer","id":30})", true,
                   "d:1=one,2=two t:12,13 r:5 a:8 s:20 tm:", "timer with ID:30 is deleted"},
        UpdateCase{"set_changes_nothing", R"({"cmd":"set","component":"room","param":{"id":5,"alias":"x"}})", true,
                   kStart, ""},
        UpdateCase{"unknown_command_changes_nothing", R"({"cmd":"replace","component":"device","param":{"id":7}})",
                   false, kStart, ""},
        UpdateCase{"component_names_are_case_sensitive", R"({"cmd":"add","component":"Device","param":{"id":7}})",
                   false, kStart, "Component skipped"},
        UpdateCase{"unknown_component_add", R"({"cmd":"add","component":"mode","param":{"id":"home"}})", true,
                   kStart, "Unknown Component:mode cannot be added."},
        UpdateCase{"unknown_component_edit", R"({"cmd":"edit","component":"hub","param":{}})", true, kStart,
                   "Unknown component update occured. Report this as issue please"},
        UpdateCase{"delete_of_component_without_ids", R"({"cmd":"delete","component":"house","id":1})", true,
                   kStart, "RemoveWithID: house does not support removal"}),
    [](const testing::TestParamInfo<UpdateCase>& c) { return c.param.name; });

class UpdateSiteFails : public testing::TestWithParam<std::string> {};

TEST_P(UpdateSiteFails, ReturnsAnErrorAndLeavesTheSite) {
  Site site = startSite();
  // Apps sync is on so that the timer case reaches decoding; without it the timer would be skipped
  // and no error returned.
  auto status = UpdateSite(site, notifyFrom(GetParam()), true);
  ASSERT_FALSE(status) << GetParam();
  EXPECT_FALSE(status.error().Text().empty());
  // A failed update must not leave a half-applied change behind.
  EXPECT_EQ(summary(site), kStart);
}

// Adding is stricter about IDs than deleting: 3.5 fails here, while a delete with 12.7 is accepted
// and truncated. A delete needs a number, so a missing, null or string ID fails. A missing param
// fails just as a null one does.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateSiteFails,
                         testing::Values(R"({"cmd":"edit","component":"room","param":[{"id":5}]})",
                                         R"({"cmd":"add","component":"device","param":{"id":"3"}})",
                                         R"({"cmd":"add","component":"device","param":{"id":3.5}})",
                                         R"({"cmd":"add","component":"device","param":null})",
                                         R"({"cmd":"edit","component":"thing"})",
                                         R"({"cmd":"add","component":"timer","param":{"id":1,"action":{"shortcut":"x"}}})",
                                         R"({"cmd":"delete","component":"device"})",
                                         R"({"cmd":"delete","component":"device","id":null})",
                                         R"({"cmd":"delete","component":"device","id":"1"})"),
                         testsupport::ByText());

TEST(UpdateSite, ErrorNamesTheComponentAndCause) {
  Site site = startSite();
  auto status = UpdateSite(site, notifyFrom(R"({"cmd":"edit","component":"room","param":[]})"), false);
  ASSERT_FALSE(status);
  // The text joins the component's name to the decoder's own message, so it depends on the wording
  // of both.
  EXPECT_EQ(status.error().Text(), "can't decode room from param: json: cannot decode array as object");
  // Room 5 exists, so the error comes from the ID being a string and not from a failed search.
  status = UpdateSite(site, notifyFrom(R"({"cmd":"delete","component":"room","id":"5"})"), false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "delete needs a numeric id");
}

TEST(Notify, AccessorsAnswerOnlyTheirOwnComponent) {
  const Notify device = notifyFrom(R"({"cmd":"add","component":"device","param":{"id":4,"model":"m"}})");
  ASSERT_TRUE(device.GetDevice());
  EXPECT_EQ(device.GetDevice()->Model, "m");
  // The param, an object with a numeric ID, might well pass for a thing; the component name is
  // what rules it out.
  EXPECT_FALSE(device.GetThing());
  EXPECT_FALSE(device.GetRoom());

  // The component fits but the param is an array, so the accessor comes back empty instead of
  // raising an error.
  const Notify list = notifyFrom(R"({"cmd":"edit","component":"room","param":[]})");
  EXPECT_FALSE(list.GetRoom());
  const Notify upper = notifyFrom(R"({"cmd":"edit","component":"Area","param":{"id":1}})");
  EXPECT_FALSE(upper.GetArea());

  // No command is given in these four: the accessors go by component and param alone.
  EXPECT_TRUE(notifyFrom(R"({"component":"thing","param":{"id":1}})").GetThing());
  EXPECT_TRUE(notifyFrom(R"({"component":"area","param":{"id":1}})").GetArea());
  EXPECT_TRUE(notifyFrom(R"({"component":"shortcut","param":{"id":1}})").GetShortcut());
  EXPECT_TRUE(notifyFrom(R"({"component":"timer","param":{"id":1}})").GetTimer());
}

// The odd spacing in `{"id": 4}` and `["a" ]` would be lost if the values were parsed and written
// again, so getting the same text back proves that they are carried through untouched.
TEST(Notify, KeepsParamAndChangesAsRawText) {
  const std::string text =
      R"({"errors":null,"cmd":"edit","component":"device","param":{"id": 4},"changes":["a" ],"success":true})";
  const Notify notify = notifyFrom(text);
  EXPECT_EQ(notify.ParamRaw.text, R"({"id": 4})");
  EXPECT_EQ(json::EncodeJson(notify).value(), text);
  // Fields that were not given are written with their defaults, null for param and changes. The ID
  // is different: it appears when it was set, as here, and is left out of the text above, which
  // had none.
  EXPECT_EQ(json::EncodeJson(notifyFrom(R"({"id":12.5})")).value(),
            R"({"errors":null,"cmd":"","component":"","param":null,"changes":null,"success":false,"id":12.5})");
}

// Both parts have to be equal, including case: "Edit" does not match "edit".
TEST(NotifyFilter, MatchesCommandAndComponentExactly) {
  const NotifyFilter filter{"edit", "device"};
  EXPECT_TRUE(filter.Matches(notifyFrom(R"({"cmd":"edit","component":"device"})")));
  EXPECT_FALSE(filter.Matches(notifyFrom(R"({"cmd":"add","component":"device"})")));
  EXPECT_FALSE(filter.Matches(notifyFrom(R"({"cmd":"edit","component":"room"})")));
  EXPECT_FALSE(filter.Matches(notifyFrom(R"({"cmd":"Edit","component":"device"})")));
}

// Type and value are the parts that vary between the tests; topic and value type stay fixed.
Message messageOf(std::string type, std::string value) {
  auto payload = std::make_shared<QuopMessage>();
  payload->Type = std::move(type);
  payload->ValueType = "object";
  payload->ValueObj = std::move(value);
  Message message;
  message.Topic = "pt:j1/mt:evt/rt:app/rn:orvello/ad:1";
  message.Payload = std::move(payload);
  return message;
}

TEST(QuopToNotify, DecodesOnlyNotifyMessages) {
  auto notify = QuopToNotify(messageOf("evt.pd7.notify", R"({"cmd":"delete","component":"area","id":8})"));
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Cmd, "delete");
  EXPECT_EQ(notify->Id, JsonValue(8));

  // Calling error() directly relies on the conversion having failed, which is the very thing
  // expected here.
  EXPECT_EQ(QuopToNotify(messageOf("evt.pd7.response", "{}")).error().Text(), "wrong quop msg type");
  // A message without a payload being set gives the same error as one of the wrong type, so
  // callers need no check of their own beforehand.
  EXPECT_EQ(QuopToNotify(Message{}).error().Text(), "wrong quop msg type");
  for (const std::string value : {"", "[]", R"({"cmd":1})"}) {
    auto bad = QuopToNotify(messageOf("evt.pd7.notify", value));
    ASSERT_FALSE(bad) << value;
    // rfind with position 0 can match at the start alone, so this tests for the prefix that marks
    // a decoding error, as opposed to a wrong message type.
    EXPECT_EQ(bad.error().Text().rfind("json: ", 0), 0U) << bad.error().Text();
  }
}

}  // namespace
}  // namespace quop::primequop
