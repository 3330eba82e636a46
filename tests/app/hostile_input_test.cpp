// The service binary against hostile peers: payloads that are too deep, too large, not
// JSON objects, not UTF-8, with NUL bytes or numbers out of range, on device topics and
// on the app topic, and commands whose "resp_to" cannot be published on. After each one
// the service still answers a valid command on the same connection and the next valid
// report reaches the endpoint; garbage never reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/raw_quop.h"
#include "tests/support/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testsupport::kMeterTopic;
constexpr const char* kAppTopic = testsupport::kAppCommandTopic;
constexpr const char* kReplyTopic = testsupport::kTesterReplyTopic;

// Balanced brackets, so that the depth is the only thing wrong: deep(2) is "[[]]".
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `value` is raw JSON text, so a string brings its own quotes and a malformed value goes out as it
// is. `extra` is more raw text for the message and starts with its own comma.
std::string report(const std::string& valueType, const std::string& value, const std::string& extra = "") {
  return testsupport::RawQuop("evt.meter.report", "meter_elec", valueType, value, "hostile", "", extra);
}

// The default uid marks the hostile commands; the valid ones pass a uid of their own, so that a
// reply can be matched to its command.
std::string command(const std::string& type, const std::string& valueType, const std::string& value,
                    const std::string& respTo, const std::string& uid = "hostile-cmd") {
  return testsupport::AppCommand(type, valueType, value, uid, respTo);
}

struct Hostile {
  std::string name;
  std::string topic;
  std::string payload;
};

// The 40000 levels are shared by four entries that place them in a report's value, inside a config
// object, as a login value and in the props. The 127-level entry goes to the edge instead: with
// the message's own object around it the depth is 128, the limit named in the log. The raw NUL
// entry passes its length, 5, because a plain literal would end at the NUL. The 70000-byte reply
// topic exceeds the 65535 bytes an MQTT string can hold, yet the command carrying it still
// arrives, since there the topic is only payload.
std::vector<Hostile> hostilePayloads() {
  const std::string nested = deep(40000);
  return {
      {"DeepDataValue", kMeterTopic, report("object", nested)},
      {"DeepDataValueAtTheLimit", kMeterTopic, report("object", deep(127))},
      {"DeepCommandValue", kAppTopic,
       command("cmd.config.extended_set", "object", R"({"meter_id":)" + nested + "}", kReplyTopic)},
      {"DeepLoginValue", kAppTopic, command("cmd.auth.login", "object", nested, kReplyTopic)},
      {"DeepProps", kMeterTopic, report("float", "1", R"(,"props":{"a":)" + nested + "}")},
      {"HugeString", kMeterTopic, report("string", "\"" + std::string(200 * 1000, 'x') + "\"")},
      {"HugeCommandString", kAppTopic,
       command("cmd.log.set_level", "string", "\"" + std::string(200 * 1000, 'x') + "\"", kReplyTopic)},
      {"InvalidUtf8", kMeterTopic, report("string", "\"\xff\xfe\xc0\xaf\"")},
      {"InvalidUtf8Command", kAppTopic, command("cmd.app.get_state", "null", "null", "bad\xff")},
      {"RawNulBytes", kMeterTopic, report("string", std::string("\"a\0b\"", 5))},
      {"EscapedNul", kMeterTopic, report("str_map", R"({"a\u0000":"b\u0000"})")},
      {"IntOutOfRange", kMeterTopic, report("int", "99999999999999999999999")},
      {"FloatOutOfRange", kMeterTopic, report("float", "1e999")},
      {"ObjectNumberOutOfRange", kMeterTopic, report("object", R"({"a":1e999,"b":-1e999})")},
      {"IntMapOutOfRange", kMeterTopic, report("int_map", R"({"a":1e400,"b":99999999999999999999})")},
      {"NotAnObjectArray", kMeterTopic, "[1,2]"},
      {"NotJson", kMeterTopic, "not json"},
      {"Truncated", kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1)"},
      {"NotAnObjectCommand", kAppTopic, R"("cmd.app.get_state")"},
      {"WildcardReplyTopic", kAppTopic, command("cmd.app.get_state", "null", "null", "wild/#")},
      {"PlusReplyTopic", kAppTopic, command("cmd.app.get_state", "null", "null", "a/+/b")},
      {"OverlongReplyTopic", kAppTopic, command("cmd.app.get_state", "null", "null", std::string(70000, 't'))},
  };
}

class HostileInputTest : public testsupport::ServiceFixture {
 protected:
  HostileInputTest() : ServiceFixture("vz-hostile") {}
};

// All payloads go to one running service, one after the other, so damage that shows only later
// still fails a following round. Each round sends the hostile payload first, then a valid command
// and a valid report, and waits for the effect of both.
TEST_F(HostileInputTest, TheServiceKeepsAnsweringAndPostingAfterEveryHostilePayload) {
  // The dev token lets posts start without an answer from a cloud bridge.
  Configure({.clientIdPrefix = "vz-hostile", .devHubToken = "t"});
  ASSERT_TRUE(StartServiceAndWaitForFlow(20s)) << Log();

  testsupport::MqttPeer peer(broker.Uri());
  ASSERT_TRUE(peer.Subscribe(kReplyTopic));
  // Asks for the posted bodies anew at each call, which the polling below relies on.
  const auto posted = [&] { return PostedBodies(); };

  int round = 0;
  for (const Hostile& hostile : hostilePayloads()) {
    SCOPED_TRACE(hostile.name);
    ++round;
    ASSERT_TRUE(peer.Publish(hostile.topic, hostile.payload));

    const std::string uid = "ok-" + std::to_string(round);
    ASSERT_TRUE(peer.Publish(kAppTopic, command("cmd.app.get_state", "null", "null", kReplyTopic, uid)));
    // Replies add up over the whole run, so round 3 waits for three of them. Were a hostile
    // command answered too, the count would be reached early and the last reply would not carry
    // this round's uid.
    const auto replies = peer.WaitForMessages(kReplyTopic, static_cast<std::size_t>(round), 20s);
    ASSERT_GE(replies.size(), static_cast<std::size_t>(round)) << Log();
    EXPECT_THAT(replies.back().payload, HasSubstr(R"("corid":")" + uid + "\""));

    // A uid for each round, so that a report posted in an earlier round cannot satisfy the wait.
    const std::string reportUid = "r-" + std::to_string(round);
    ASSERT_TRUE(peer.Publish(kMeterTopic, testsupport::MeterReport(1.5, reportUid)));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return posted().find(R"("uid":")" + reportUid + "\"") != std::string::npos; }, 20s))
        << Log();
  }

  const std::string log = Log();
  // A service that lost its connection and came back could still pass every round, so only the log
  // can show the loss.
  EXPECT_THAT(log, Not(HasSubstr("Connection lost"))) << "a hostile payload cost the service its connection";
  EXPECT_THAT(log, HasSubstr("nesting deeper than 128 levels"));
  EXPECT_THAT(log, HasSubstr("not a JSON object"));
  EXPECT_THAT(log, HasSubstr("<MqttAd> Message not published: invalid publish topic"));
  // Nothing that failed to decode became data, and the bad reply topics got nothing.
  EXPECT_THAT(posted(), Not(HasSubstr(R"("type":"")")));
  // Exactly one reply for each valid command: the hostile commands that name this same reply topic
  // must have got none.
  EXPECT_EQ(peer.Messages(kReplyTopic).size(), static_cast<std::size_t>(round));
  EXPECT_TRUE(service.Running());
  service.Stop();
}

}  // namespace
