/*
 * Checks the request and response JSON against exact texts. An answer starts as a message from
 * objectMessage, goes through QuopToResponse, and is then read whole by SiteFromResponse or member
 * by member through the Get accessors. Failures show at two levels: a wrong message type or
 * envelope is an error of QuopToResponse, while a bad member inside "param" just leaves its part
 * of the site empty. Requests are only encoded.
 */
#include "quop/quoptype/primequop/response.h"

#include <gtest/gtest.h>

#include <ostream>

namespace quop::primequop {
namespace {

QuopMessage objectMessage(std::string type, std::string value) {
  QuopMessage message;
  message.Type = std::move(type);
  message.ValueType = "object";
  message.ValueObj = std::move(value);
  return message;
}

struct SiteCase {
  std::string name;
  std::string param;     // the "param" member of the answer
  std::string expected;  // the site's JSON text
};
void PrintTo(const SiteCase& c, std::ostream* out) { *out << c.name; }

class SiteFromResponseCases : public testing::TestWithParam<SiteCase> {};

// The envelope says "success":false and still yields a site, so the flag does not stop
// SiteFromResponse from reading "param". The comparison is on encoded text, so member order and
// written defaults count too.
TEST_P(SiteFromResponseCases, TakesEveryMemberThatDecodes) {
  const std::string value = R"({"errors":null,"cmd":"get","success":false,"param":)" + GetParam().param + "}";
  auto response = QuopToResponse(objectMessage("evt.pd7.response", value));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(json::EncodeJson(SiteFromResponse(*response)).value(), GetParam().expected);
}

// Spells out the members in the encoder's order, so that the same text can stand in a case's input
// and in its expected output.
const std::string kDevice =
    R"({"quop":{"adapter":"zw","address":"4","group":""},"client":{},"functionality":null,"services":null,)"
    R"("id":4,"lrn":false,"model":"m","modelAlias":"","param":null,"problem":false,"room":2,"changes":null,)"
    R"("thing":null,"type":null})";
const std::string kRoom =
    R"({"alias":"Hall","id":2,"param":{"heating":{"desired":0,"target":0,"thermostat":false,"actuator":false,)"
    R"("power":""},"lighting":null,"security":null,"sensors":null,"shading":null,"triggers":null},)"
    R"("client":{},"type":null,"area":null,"outside":false})";
const std::string kThing = R"({"id":7,"addr":"a","name":"t","room":2})";

// A bad element takes its whole list with it: the device with "id":"5" also drops the valid device
// 4, while thing 7 stays. "time":"noon" removes the house, and "fireAlarm":[] falls back to null.
// In the last case "hub", "id" and "problem" do not reach the site.
INSTANTIATE_TEST_SUITE_P(
    Cases, SiteFromResponseCases,
    testing::Values(
        SiteCase{"devices_and_rooms_only", R"({"device":[)" + kDevice + R"(],"room":[)" + kRoom + "]}",
                 R"({"device":[)" + kDevice + R"(],"room":[)" + kRoom + R"(],"service":{"fireAlarm":null}})"},
        SiteCase{"param_null_gives_an_empty_site", "null", R"({"service":{"fireAlarm":null}})"},
        SiteCase{"one_bad_device_empties_only_the_devices",
                 R"({"device":[)" + kDevice + R"(,{"id":"5"}],"thing":[)" + kThing + "]}",
                 R"({"thing":[)" + kThing + R"(],"service":{"fireAlarm":null}})"},
        SiteCase{"bad_house_and_services_are_left_out",
                 R"({"house":{"time":"noon"},"service":{"fireAlarm":[]},"area":[{"id":1}]})",
                 R"({"area":[{"id":1,"name":"","type":"","props":{"hNumber":"","transNr":""}}],)"
                 R"("service":{"fireAlarm":null}})"},
        SiteCase{"apps_members_and_timers",
                 R"({"house":{"mode":"home","time":"2024-01-02T03:04:05Z"},"shortcut":[{"id":3}],)"
                 R"("mode":[{"id":"away"}],"timer":[{"id":9}],"service":{"fireAlarm":{"on":true}},)"
                 R"("hub":{"mode":{"current":"x"}},"id":77,"problem":true})",
                 R"({"house":{"learning":null,"mode":"home","time":"2024-01-02T03:04:05Z"},)"
                 R"("shortcut":[{"id":3,"client":{},"action":{"device":null,"room":null}}],)"
                 R"("service":{"fireAlarm":{"on":true}},"mode":[{"id":"away","action":{"device":null,"room":null}}],)"
                 R"("timer":[{"Action":{"Type":"","Shortcut":0,"Mode":"","Action":{"device":null,"room":null}},)"
                 R"("client":{},"enabled":false,"time":null,"id":9}]})"}),
    [](const testing::TestParamInfo<SiteCase>& c) { return c.param.name; });

TEST(Response, AccessorsDecodeTheRawMembers) {
  auto response = QuopToResponse(objectMessage(
      "evt.pd7.response", R"({"requestId":"r1","success":true,"param":{"thing":[)" + kThing + R"(],"house":null}})"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->RequestID, JsonValue("r1"));
  EXPECT_TRUE(response->Success);
  EXPECT_EQ(response->ParamRaw.at("thing").text, "[" + kThing + "]");
  ASSERT_EQ(response->GetThings().size(), 1U);
  EXPECT_EQ(response->GetThings()[0].ID, 7);
  // A null member and an absent one both read as nothing: no house here, no devices and no fire
  // alarm below.
  EXPECT_FALSE(response->GetHouse().has_value());
  EXPECT_TRUE(response->GetDevices().empty());
  EXPECT_TRUE(response->GetOrvServices().FireAlarm.empty());
}

// The type is compared with case, so "Response" is refused. An array as "param" is an error,
// although null is accepted and gives an empty site.
TEST(QuopToResponse, RejectsOtherMessagesAndValues) {
  const std::vector<std::pair<QuopMessage, std::string>> cases = {
      {objectMessage("evt.pd7.notify", R"({"param":{}})"), "wrong quop msg type"},
      {objectMessage("evt.pd7.Response", R"({"param":{}})"), "wrong quop msg type"},
      {objectMessage("evt.pd7.response", ""), "json: "},
      {objectMessage("evt.pd7.response", "[1]"), "json: "},
      {objectMessage("evt.pd7.response", R"({"param":[]})"), "json: "},
      {objectMessage("evt.pd7.response", R"({"success":"yes"})"), "json: "},
  };
  for (const auto& [message, text] : cases) {
    auto response = QuopToResponse(message);
    ASSERT_FALSE(response) << message.ValueObj;
    // rfind from position 0 can match only at the start, which makes this a prefix test; the JSON
    // cases pin "json: " but not the wording after it.
    EXPECT_EQ(response.error().Text().rfind(text, 0), 0U) << response.error().Text();
  }
}

// Null members differ: "component" is written as null, while "requestId" and "id" are left out
// until set. The param's Id of 0 is left out as well.
TEST(Request, WritesOnlyTheMembersOfAGetRequest) {
  Request request{.Cmd = "get",
                  .Component = nullptr,
                  .Param = RequestParam{.Id = 0, .Components = {"thing", "device", "room", "area"}},
                  .RequestID = nullptr,
                  .Id = nullptr};
  EXPECT_EQ(json::EncodeJson(request).value(),
            R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})");
  request.Param.reset();
  request.RequestID = "abc";
  request.Id = 5;
  EXPECT_EQ(json::EncodeJson(request).value(), R"({"cmd":"get","component":null,"requestId":"abc","id":5})");
}

}  // namespace
}  // namespace quop::primequop
