// The router against a real broker and a real HTTP endpoint: app commands and their
// replies, the failures that send nothing, secrets kept out of reports, and the data
// path from device topics through the uplink to gzip batches posted with the hub token.
#include "src/router/from_quop_router.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "quop/json/record.h"
#include "quop/utils/files.h"
#include "tests/support/cloud_bridge.h"
#include "tests/support/core_service.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/raw_quop.h"
#include "tests/support/test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using quop::json::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Commands go to the first address. A reply goes to kReplyTopic when the command names no resp_to,
// and to the resp_to address, here kRespTo, when it does. The fixture's peer listens on both, so a
// reply sent to the wrong one is noticed.
constexpr const char* kAppTopic = "pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:evt/rt:ad/rn:veltrun-zezire/ad:1";
constexpr const char* kRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
// A device event address. The posted message carries it without the "pt:j1/mt:evt" part, as
// "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0".
constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";

// With the members every hub service sends beside the value.
std::string payloadOf(const std::string& type, const std::string& serv, const std::string& valT,
                      const std::string& val, const std::string& uid, const std::string& respTo) {
  // The added members start with a comma because they continue an object whose earlier members are
  // already written.
  return testsupport::RawQuop(type, serv, valT, val, uid, respTo,
                              R"(,"props":null,"tags":null,"ctime":"2024-05-01T10:00:00+02:00","ver":"1")");
}

// The uid is derived from the value, so 4 gives "r-4". uidsOf builds the same text from integers,
// which is why the tests that compare uids use whole numbers only.
std::string reportOf(const std::string& serv, double value) {
  return payloadOf("evt.meter.report", serv, "float", fmt::format("{}", value), fmt::format("r-{}", value), "");
}

// The expectation is not fatal: text that does not decode marks the test as failed, but the caller
// still gets a value and carries on with it.
JsonValue parse(const std::string& text) {
  JsonValue value;
  EXPECT_TRUE(quop::json::DecodeJson(text, value)) << text;
  return value;
}

// As parse, for polling predicates: text that is not JSON (yet) is null, not a failure.
JsonValue parseQuietly(const std::string& text) {
  JsonValue value;
  if (!quop::json::DecodeJson(text, value)) return {};
  return value;
}

// The member `key` of an object, null when absent.
JsonValue member(const JsonValue& object, const std::string& key) {
  // Anything that is not an object gives null too, so lookups can be nested without checks: when
  // "app_state" is missing, the inner call returns null and the outer one returns null from that.
  const auto* members = object.AsObject();
  if (members == nullptr) return {};
  const auto it = members->find(key);
  return it == members->end() ? JsonValue() : it->second;
}

// The placeholder keeps an absent or non-text member apart from an empty string. A comparison with
// "" therefore passes only when the member is there and really is empty.
std::string text(const JsonValue& value) { return value.AsString() ? *value.AsString() : "<not text>"; }

// One decoded reply, together with the topic it came in on and its raw payload. `corid` is the uid
// of the command it answers, which is how the tests pair a reply with its request.
struct Reply {
  std::string topic;
  std::string type;
  std::string serv;
  std::string corid;
  std::string val;  // the value's JSON text
  std::string payload;
};

// Holds the record, lifecycle and transport that the router and the uplink share. SetUp leaves
// both of those unbuilt, so a test can first change `configs` and then call startRouter. Commands
// go in through `peer`, replies come back through it, and posted batches are read from `http`.
class RouterTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    // Only these two directories are made. The configuration itself is not written, so its
    // presence later shows that a command saved it. The failed-save test depends on a third
    // directory being absent.
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "defaults");
    // A copy, so the manifest test can delete it without touching the source tree.
    fs::copy_file(std::string(VZ_SOURCE_DIR) + "/packaging/defaults/app-manifest.json",
                  dir_ / "defaults/app-manifest.json");
    configs = std::make_shared<Configs>();
    configs->Path = dir_ / "data/config.json";
    configs->WorkDir = dir_.Path();
    configs->MqttServerURI = broker.Uri();
    configs->MqttPassword = "broker-secret";
    // Three readings fill a batch. The interval lets a shorter remainder go out as well: of four
    // readings, the fourth is posted without a fifth one arriving. Tests that need exact batches
    // set the interval to 0, which leaves the size as the only cut.
    configs->BatchSize = 3;
    configs->BatchInterval = 1;
    configs->ZeziReUrl = http.Url();
    lifecycle = quop::edgeapp::NewAppLifecycle();
    transport = quop::NewMqttTransport(broker.Uri(), "vz-router-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport->Start());
    peer = std::make_unique<testsupport::MqttPeer>(broker.Uri());
    // Subscribed before a router exists, so that the first reply cannot be missed. A failure here
    // ends the set-up, since every later wait for a reply would just run out.
    ASSERT_TRUE(peer->Subscribe(kReplyTopic));
    ASSERT_TRUE(peer->Subscribe(kRespTo));
  }

  void TearDown() override {
    // The router is released before the uplink it was given, and both before the transport they
    // were built on. All of this happens while the base class has not yet run its own tear-down.
    router.reset();
    uplink.reset();
    transport.reset();
    peer.reset();
    MosquittoTest::TearDown();
  }

  // The product's waits, but a short one for the core service's site answers.
  static UplinkOptions testOptions() {
    UplinkOptions options;
    options.siteRequestTimeoutSec = 1;
    return options;
  }

  // Router and uplink get the same transport, lifecycle and record, so a test sees a state or
  // setting changed by a command through its own pointers. Call it after adjusting `configs`; to
  // call it again, reset both pointers first, as the secrets test does.
  void startRouter(UplinkOptions options = testOptions()) {
    uplink = NewUplink(transport, lifecycle, configs, options);
    router = NewFromQuopRouter(transport, lifecycle, configs, uplink);
    router->StartRouter();
  }

  // Publishes a command to the app; returns its uid.
  std::string send(const std::string& type, const std::string& valT, const std::string& val,
                   const std::string& respTo, const std::string& serv = kServiceName) {
    // The counter makes uids unique within a test: "req-1", "req-2" and so on. A reply's
    // correlation id can then name exactly one command, even when several are under way.
    const std::string uid = fmt::format("req-{}", ++sent_);
    EXPECT_TRUE(peer->Publish(kAppTopic, payloadOf(type, serv, valT, val, uid, respTo)));
    return uid;
  }

  // The replies that arrived on `topic`, once `count` of them did (or 10 s passed).
  std::vector<Reply> replies(const std::string& topic, std::size_t count) {
    // Messages add up over the test until peer->Clear() is called. To wait for a second reply on
    // the same topic, ask for 2, not for 1 again.
    std::vector<Reply> out;
    for (const auto& message : peer->WaitForMessages(topic, count, 10s)) {
      auto decoded = quop::NewMessageFromBytes(message.payload);
      // A message that does not decode is left out, so the result can be shorter than `count`.
      // Callers check the size before they index into it.
      if (!decoded.message) continue;
      const auto& m = *decoded.message;
      out.push_back({message.topic, m.Type, m.Service, m.CorrelationID, m.ValueObj, message.payload});
    }
    return out;
  }

  // Every message of every batch the endpoint received so far, in arrival order.
  std::vector<JsonValue> postedMessages() const {
    // Refused posts are included, so a batch that was retried shows up once per attempt. Bodies
    // that are not a JSON array, such as the site upload with its object at the top, add nothing.
    std::vector<JsonValue> out;
    for (const auto& request : http.Requests()) {
      const JsonValue batch = parseQuietly(request.body);
      if (const auto* items = batch.AsArray()) out.insert(out.end(), items->begin(), items->end());
    }
    return out;
  }

  // The values of the posted messages.
  std::vector<double> postedValues() const {
    // Messages whose value is not a number are skipped, so compare the whole list and not just its
    // length where that matters.
    std::vector<double> out;
    for (const auto& message : postedMessages()) {
      const JsonValue val = member(message, "val");
      if (val.AsNumber()) out.push_back(*val.AsNumber());
    }
    return out;
  }

  testsupport::TempDir dir_{"vz-router"};
  testsupport::HttpServerFixture http;
  std::shared_ptr<Configs> configs;
  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle;
  std::shared_ptr<quop::MqttTransport> transport;
  std::unique_ptr<testsupport::MqttPeer> peer;
  std::shared_ptr<Uplink> uplink;
  std::shared_ptr<FromQuopRouter> router;
  // Number of commands sent so far; send raises it before use, so the first uid ends in 1.
  int sent_ = 0;
};

// ---- commands with a reply ----

struct CommandCase {
  // Also becomes the last part of the test's name, so GoogleTest needs it to be unique and made of
  // letters, digits and underscores.
  std::string name;
  std::string type;
  std::string valT;
  std::string val;
  // Chooses where the reply must appear: kRespTo when true, kReplyTopic when false.
  bool withRespTo;
  std::string replyType;
  // Compared as text, so the order of members and the absence of spaces count as well as the
  // values.
  std::string replyVal;
  quop::edgeapp::AppStates statesAfter;  // last-error members unused
  std::string savedMeterId;              // checked in the saved file when not empty
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

const std::string kAuthOk = R"({"status":"AUTHENTICATED","error_text":"","error_code":""})";
const std::string kAuthRefused = R"({"status":"ERROR","error_text":"Empty username or password","error_code":""})";

class CommandTest : public RouterTest, public ::testing::WithParamInterface<CommandCase> {};

// Runs once per CommandCase. The reply is the signal that the command is done: states, record and
// saved configuration are read right after it without polling, so the router has to finish those
// changes before it replies.
TEST_P(CommandTest, RepliesWithTheRequestsCorrelationAndChangesTheStates) {
  const CommandCase& c = GetParam();
  startRouter();
  const std::string topic = c.withRespTo ? kRespTo : kReplyTopic;

  const std::string uid = send(c.type, c.valT, c.val, c.withRespTo ? kRespTo : "");

  const auto got = replies(topic, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, c.replyType);
  EXPECT_EQ(got[0].serv, "veltrun-zezire");
  EXPECT_EQ(got[0].corid, uid);
  EXPECT_EQ(got[0].val, c.replyVal);
  // A reply goes to resp_to only, or to the reply address only.
  EXPECT_TRUE(peer->Messages(c.withRespTo ? kReplyTopic : kRespTo).empty());

  auto states = lifecycle->GetAllStates();
  EXPECT_EQ(states, c.statesAfter);
  if (!c.savedMeterId.empty()) {
    EXPECT_EQ(configs->MeterId, c.savedMeterId);
    // If nothing was saved, the empty text fails to decode and parse reports it, rather than the
    // test stopping on a missing value.
    const JsonValue saved = parse(quop::ReadFile(configs->Path).value_or(""));
    EXPECT_EQ(text(member(saved, "meter_id")), c.savedMeterId);
    // Only the meter id is taken from the request.
    EXPECT_EQ(member(saved, "batch_size"), JsonValue(3));
    // The request also named another data_ex_url, and the endpoint in use must not follow it.
    EXPECT_EQ(configs->ZeziReUrl, http.Url());
  }
}

// The states once the router runs and no command has come in, in the order app, connection,
// config, auth, then the last error's text and code. Expected results are written as changes to
// this.
const quop::edgeapp::AppStates kStarted{"STARTING", "CONNECTED", "NOT_CONFIGURED", "NA", "", ""};

// An empty argument means "leave as it is": with(kStarted, "", "", "AUTHENTICATED") changes Auth
// alone. For the same reason it cannot be used to expect an empty state.
quop::edgeapp::AppStates with(quop::edgeapp::AppStates states, std::string app, std::string config, std::string auth) {
  if (!app.empty()) states.App = std::move(app);
  if (!config.empty()) states.Config = std::move(config);
  if (!auth.empty()) states.Auth = std::move(auth);
  return states;
}

// The cases mix both reply addresses and put accepted requests beside refused ones. The reported
// state has to be current: the ExtendedSet reply already says CONFIGURED, though the app was
// NOT_CONFIGURED when the command arrived. A factory reset sets app and config to NOT_CONFIGURED
// and auth to NOT_AUTHENTICATED, while the connection stays up.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(
        CommandCase{"Login", "cmd.auth.login", "object", R"({"username":"u","password":"p","encrypted":false})", true,
                    "evt.auth.status_report", kAuthOk, with(kStarted, "", "", "AUTHENTICATED"), ""},
        // A refused login leaves the authentication state as it was.
        CommandCase{"LoginWithoutPassword", "cmd.auth.login", "object", R"({"username":"u","password":""})", false,
                    "evt.auth.status_report", kAuthRefused, kStarted, ""},
        CommandCase{"SetTokens", "cmd.auth.set_tokens", "object",
                    R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"x"})", true,
                    "evt.auth.status_report", kAuthOk, with(kStarted, "", "", "AUTHENTICATED"), ""},
        CommandCase{"SetTokensWithoutRefreshToken", "cmd.auth.set_tokens", "object",
                    R"({"access_token":"a","refresh_token":""})", true, "evt.auth.status_report", kAuthRefused,
                    kStarted, ""},
        CommandCase{"GetState", "cmd.app.get_state", "null", "null", false, "evt.app.manifest_report",
                    R"({"app":"STARTING","connection":"CONNECTED","config":"NOT_CONFIGURED","auth":"NA",)"
                    R"("last_error_text":"","last_error_code":""})",
                    kStarted, ""},
        CommandCase{"Reconnect", "cmd.system.reconnect", "null", "null", true, "evt.app.config_action_report",
                    R"({"op":"cmd.system.reconnect","op_status":"ok","next":"config","error_code":"","error_text":""})",
                    kStarted, ""},
        CommandCase{"FactoryReset", "cmd.app.factory_reset", "null", "null", false, "evt.app.config_action_report",
                    R"({"op":"cmd.app.factory_reset","op_status":"ok","next":"config","error_code":"","error_text":""})",
                    with(kStarted, "NOT_CONFIGURED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"), ""},
        CommandCase{"ExtendedSet", "cmd.config.extended_set", "object",
                    R"({"meter_id":"m-42","batch_size":7,"data_ex_url":"http://elsewhere.invalid/"})", true,
                    "evt.app.config_report",
                    R"({"op_status":"ok","app_state":{"app":"STARTING","connection":"CONNECTED","config":"CONFIGURED",)"
                    R"("auth":"NA","last_error_text":"","last_error_code":""}})",
                    with(kStarted, "", "CONFIGURED", ""), "m-42"}),
    [](const ::testing::TestParamInfo<CommandCase>& tested) { return tested.param.name; });

// Sends two configurations in a row. The first repeats the stored id and must not write anything;
// the second clears the id, which is a change and must be written.
TEST_F(RouterTest, ExtendedSetWithTheSameMeterIdConfiguresAgainAndAnEmptyOneLeavesTheStateAlone) {
  configs->MeterId = "m-1";
  startRouter();
  testsupport::LogCapture logs;

  // Same id, as after a factory reset: no save, but configured again, the log line and the report.
  send("cmd.config.extended_set", "object", R"({"meter_id":"m-1"})", kRespTo);
  ASSERT_EQ(replies(kRespTo, 1).size(), 1u);
  // Nothing has been saved in this test before, so the absence of the configuration shows that an
  // unchanged id causes no write.
  EXPECT_FALSE(fs::exists(configs->Path));
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
  EXPECT_TRUE(logs.Contains("App reconfigured . New parameters : {"));

  // An empty id is stored and saved, and the state stays.
  lifecycle->SetConfigState("CONFIGURED");
  send("cmd.config.extended_set", "object", R"({"meter_id":""})", kRespTo);
  // Two, because the reply to the first command still counts.
  ASSERT_EQ(replies(kRespTo, 2).size(), 2u);
  EXPECT_EQ(configs->MeterId, "");
  // The text helper turns a missing value into a placeholder, so this also proves that the id was
  // written out as an empty string.
  EXPECT_EQ(text(member(parse(quop::ReadFile(configs->Path).value_or("")), "meter_id")), "");
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
}

// ---- commands without a reply ----

TEST_F(RouterTest, SetLevelChangesTheLoggerAndSavesTheNameAsReceived) {
  // The command has no reply to wait for, so its effect is polled: first the level of the default
  // logger, then the saved name. The logger gets a parsed level, while the saved name keeps the
  // sender's letters, as with "Warning" for the warn level.
  startRouter();
  testsupport::LogCapture logs;
  struct Case {
    std::string val;
    spdlog::level::level_enum level;
    std::string line;
  };
  for (const Case& c : {Case{"\"DEBUG\"", spdlog::level::debug, "Log level updated to = debug"},
                        Case{"\"Warning\"", spdlog::level::warn, "Log level updated to = warning"}}) {
    SCOPED_TRACE(c.val);
    send("cmd.log.set_level", "string", c.val, kRespTo);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return spdlog::default_logger()->level() == c.level; }, 10s));
    // The file may be read while it is being rewritten: a read that does not decode is retried.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return text(member(parseQuietly(quop::ReadFile(configs->Path).value_or("{}")), "log_level")) == c.val.substr(1, c.val.size() - 2); },
        10s));
  }
  EXPECT_TRUE(logs.Contains("Log level updated to = debug"));
  // Logged at info level, which the warning level itself no longer shows.
  EXPECT_FALSE(logs.Contains("Log level updated to = warning"));
  // The level belongs to the whole process. Left at warning, it would hide the info lines that
  // later tests in the same run look for.
  spdlog::set_level(spdlog::level::trace);

  // The sentinel shows that no reply was sent for either.
  const std::string sentinel = send("cmd.app.get_state", "null", "null", kRespTo);
  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].corid, sentinel);
  // The record is the routing task's own while it runs.
  router->Stop();
  EXPECT_EQ(configs->LogLevel, "Warning");
}

// Proves silence without waiting for a time-out: a valid get_state follows each bad command, and
// its reply has to be the first to arrive. An answer to the bad command would take that place and
// show a different correlation id.
TEST_F(RouterTest, BadCommandsAreLoggedAndGetNoReply) {
  struct Case {
    std::string type;
    std::string valT;
    std::string val;
    std::string line;  // empty: nothing is logged
    std::string serv = kServiceName;
    std::string respTo = kRespTo;
  };
  // Covers wrong value types, wrong member types, an unknown level, an unknown command, a command
  // for another service, and reply addresses with wildcards, which MQTT does not allow in a
  // publish topic.
  const std::vector<Case> cases = {
      {"cmd.auth.login", "string", "\"u:p\"", "Incorrect login message "},
      {"cmd.auth.login", "object", R"({"username":5,"password":"p"})", "Incorrect login message "},
      {"cmd.auth.set_tokens", "null", "null", "Incorrect login message "},
      {"cmd.log.set_level", "string", "\"loud\"", ""},
      {"cmd.log.set_level", "int", "3", ""},
      {"cmd.app.get_manifest", "int", "1", "Incorrect request format "},
      {"cmd.config.extended_set", "object", R"({"meter_id":7})", "Can't parse configuration object"},
      {"cmd.app.unknown", "null", "null", ""},
      {"cmd.app.get_state", "null", "null", "", "orvello"},
      // A "resp_to" that cannot be published on loses the reply; it does not fall back to
      // the reply address.
      {"cmd.app.get_state", "null", "null", "<MqttAd> Message not published: invalid publish topic", kServiceName,
       "a/+/b"},
      {"cmd.auth.login", "object", R"({"username":"u","password":""})",
       "<MqttAd> Message not published: invalid publish topic", kServiceName, "wild/#"},
  };
  // A known starting value, so the check after the loop can tell that the refused set_level
  // commands left the record alone.
  configs->LogLevel = "info";
  startRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.val + " " + c.serv + " " + c.respTo);
    testsupport::LogCapture logs;
    // Drops the previous round's sentinel reply, which would otherwise be taken for this round's
    // first reply.
    peer->Clear();
    send(c.type, c.valT, c.val, c.respTo, c.serv);
    // Commands are handled in order: the sentinel's reply comes after any reply of the
    // bad command.
    const std::string sentinel = send("cmd.app.get_state", "null", "null", kRespTo);
    const auto got = replies(kRespTo, 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].corid, sentinel);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.Contains(c.line));
    }
    EXPECT_TRUE(peer->Messages(kReplyTopic).empty());
    EXPECT_FALSE(logs.Contains("Log level updated"));
    EXPECT_FALSE(logs.Contains("New data msg"));
  }
  // Checked once after all the cases, so a single bad command that changed the record, logged
  // someone in or caused a save would show here.
  EXPECT_EQ(configs->LogLevel, "info");
  EXPECT_EQ(configs->MeterId, "");
  EXPECT_EQ(lifecycle->AuthState(), "NA");
  EXPECT_FALSE(fs::exists(configs->Path));
}

// Asks for the manifest twice, with and without the states, and then deletes it. Had the router
// kept a copy from the first request, the third would still be answered.
TEST_F(RouterTest, ManifestIsReadPerRequestAndCarriesTheStatesOnlyWhenAsked) {
  startRouter();

  send("cmd.app.get_manifest", "string", "\"manifest_state\"", kRespTo);
  send("cmd.app.get_manifest", "string", "\"manifest\"", kRespTo);
  // Replies come in the order of the requests: index 0 belongs to "manifest_state" and index 1 to
  // "manifest".
  const auto got = replies(kRespTo, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "evt.app.manifest_report");

  const JsonValue withState = parse(got[0].val);
  EXPECT_EQ(text(member(member(withState, "app_state"), "connection")), "CONNECTED");
  EXPECT_EQ(text(member(member(withState, "config_state"), "data_ex_url")), http.Url());
  EXPECT_EQ(text(member(member(withState, "services").AsArray()->at(0), "name")), "veltrun-zezire");

  const JsonValue asLoaded = parse(got[1].val);
  // An empty string and not the placeholder, so the manifest does hold the member and merely has
  // no state filled in.
  EXPECT_EQ(text(member(member(asLoaded, "app_state"), "connection")), "");
  EXPECT_TRUE(member(asLoaded, "config_state").IsNull());

  // A manifest that is gone is logged and not answered.
  testsupport::LogCapture logs;
  fs::remove(dir_ / "defaults/app-manifest.json");
  peer->Clear();
  send("cmd.app.get_manifest", "string", "\"manifest_state\"", kRespTo);
  const std::string sentinel = send("cmd.app.get_state", "null", "null", kRespTo);
  const auto after = replies(kRespTo, 1);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].corid, sentinel);
  EXPECT_TRUE(logs.Contains("Failed to load manifest file .Error :"));
}

// ---- secrets ----

TEST_F(RouterTest, SecretsNeverLeaveInReportsOrLogs) {
  struct Case {
    std::string token;
    std::string reportedToken;
  };
  for (const Case& c : {Case{"hub-secret", "********"}, Case{"", ""}}) {
    SCOPED_TRACE(c.token);
    configs->DevHubToken = c.token;
    // Puts a secret into the endpoint's query, because the log line about a new configuration
    // lists the parameters and could carry it along.
    configs->ZeziReUrl = http.Url() + "?key=url-secret";
    startRouter();
    testsupport::LogCapture logs;
    peer->Clear();

    send("cmd.config.get_extended_report", "null", "null", kRespTo);
    send("cmd.app.get_manifest", "string", "\"manifest_state\"", kRespTo);
    send("cmd.config.extended_set", "object", R"({"meter_id":"m-7"})", kRespTo);
    const auto got = replies(kRespTo, 3);
    ASSERT_EQ(got.size(), 3u);

    const JsonValue report = parse(got[0].val);
    EXPECT_EQ(got[0].type, "evt.config.extended_report");
    ASSERT_TRUE(report.AsObject());
    EXPECT_EQ(report.AsObject()->size(), 15u);  // every key of the file form
    EXPECT_EQ(text(member(report, "mqtt_server_password")), "********");
    EXPECT_EQ(text(member(report, "dev_hub_token")), c.reportedToken);
    EXPECT_EQ(text(member(report, "mqtt_server_uri")), broker.Uri());

    const JsonValue configState = member(parse(got[1].val), "config_state");
    EXPECT_EQ(text(member(configState, "mqtt_server_password")), "********");
    EXPECT_EQ(text(member(configState, "dev_hub_token")), c.reportedToken);

    // Makes sure the configuration really was logged. Without that line, the search for secrets
    // below could pass simply because there was nothing to search.
    ASSERT_TRUE(logs.Contains("App reconfigured . New parameters : {"));
    for (const auto& line : logs.Lines()) {
      EXPECT_THAT(line.text, Not(HasSubstr("broker-secret")));
      EXPECT_THAT(line.text, Not(HasSubstr("url-secret")));
      // Every string contains the empty string, so without this condition the round with no token
      // would fail on the first line. The same goes for the payloads below.
      if (!c.token.empty()) {
        EXPECT_THAT(line.text, Not(HasSubstr(c.token)));
      }
    }
    for (const auto& message : peer->Messages()) {
      EXPECT_THAT(message.payload, Not(HasSubstr("broker-secret")));
      if (!c.token.empty()) {
        EXPECT_THAT(message.payload, Not(HasSubstr(c.token)));
      }
    }
    // The in-memory record keeps its secrets.
    EXPECT_EQ(configs->MqttPassword, "broker-secret");
    // Ends this round's router and uplink, so the next call of startRouter builds new ones after
    // the token was changed. Clearing the id makes "m-7" a new value again in the second round.
    router.reset();
    uplink.reset();
    configs->MeterId.clear();
  }
}

// Sends 50 commands without waiting in between and compares uids as sets, so a lost reply or one
// with a foreign correlation id fails. The order of the replies is not checked.
TEST_F(RouterTest, EveryCommandOfABurstIsAnswered) {
  startRouter();
  std::set<std::string> sent;
  for (int i = 0; i < 50; ++i) sent.insert(send("cmd.app.get_state", "null", "null", kRespTo));
  std::set<std::string> answered;
  for (const auto& reply : replies(kRespTo, 50)) answered.insert(reply.corid);
  EXPECT_EQ(answered, sent);
}

// ---- data path ----

TEST_F(RouterTest, DeviceReportsArriveAsGzipBatchesWithTheHeadersAndTheToken) {
  // Follows readings from three kinds of device service to the endpoint. With a batch size of 3
  // they do not fit into one batch, so the order is checked across a batch boundary too.
  startRouter();
  testsupport::LogCapture logs;
  uplink->SetHubToken("hub-token-1");
  router->StartIntegrationFlow();
  ASSERT_TRUE(logs.Contains("<router> Starting integration flow"));
  // The cloud bridge's token answer comes in on the same connection: it is neither data
  // nor a command.
  ASSERT_TRUE(transport->Subscribe("pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1"));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:rsp/rt:app/rn:veltrun-vozir/ad:1",
                            payloadOf("evt.clbridge.auth_token_report", "clbridge", "string", "\"bridge-secret\"",
                                      "tok-1", "")));

  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 1)));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0", reportOf("out_bin_switch", 2)));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:4_0", reportOf("out_lvl_switch", 3)));
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 4)));

  // Waits for the values and not for a number of requests, since the interval may split the
  // readings differently from run to run.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return postedValues().size() >= 4; }, 15s));
  EXPECT_EQ(postedValues(), (std::vector<double>{1, 2, 3, 4}));

  const auto messages = postedMessages();
  EXPECT_EQ(text(member(messages[0], "topic")), "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0");
  EXPECT_EQ(text(member(messages[0], "serv")), "meter_elec");
  EXPECT_EQ(text(member(messages[1], "serv")), "out_bin_switch");
  EXPECT_EQ(text(member(messages[2], "serv")), "out_lvl_switch");
  for (const auto& request : http.Requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("content-type"), "application/json");
    EXPECT_EQ(request.Header("content-encoding"), "gzip");
    EXPECT_EQ(request.Header("msg_type"), "events");
    EXPECT_EQ(request.Header("authorization"), "Bearer hub-token-1");
    // The bridge's answer was published before the readings, so if it had entered the stream it
    // would be in the posted data by now.
    EXPECT_THAT(request.body, Not(HasSubstr("bridge-secret")));
    EXPECT_THAT(request.body, Not(HasSubstr("clbridge")));
  }
  EXPECT_TRUE(logs.Contains("New data msg . Service = meter_elec"));
  EXPECT_FALSE(logs.Contains("Service = clbridge")) << "the token answer reached the router's queue or the stream";
  EXPECT_TRUE(logs.Contains("--enqueued--"));
  EXPECT_TRUE(logs.Contains("Sending batch . Size = "));
  EXPECT_TRUE(logs.Contains("Cloud endpoint response code = 200 OK"));
}

// Fast retries and token requests for the tests that need them.
UplinkOptions quickRetries() {
  UplinkOptions options;
  options.siteRequestTimeoutSec = 1;
  // AHangingEndpointHoldsUpNoCommandAndGetsEverythingAfterwards delays answers by 2 s, which has
  // to stay above this value for the posts to time out.
  options.httpTimeout = 1s;
  options.sender = SenderOptions{20ms, 200ms, 5s, std::nullopt};
  options.tokenFirstPause = 20ms;
  options.tokenMaxPause = 200ms;
  options.tokenAnswerTimeoutSec = 1;
  return options;
}

// The uids of the posted readings, each once, in the order they first arrived.
std::vector<std::string> firstArrivals(const std::vector<JsonValue>& messages) {
  // A retried batch repeats its readings, so only the first sighting counts: r-1, r-2, r-1, r-2,
  // r-3 becomes r-1, r-2, r-3. Lost readings and readings that overtake others still show.
  std::vector<std::string> uids;
  for (const auto& message : messages) {
    const std::string uid = text(member(message, "uid"));
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
  }
  return uids;
}

// Both ends are included: uidsOf(1, 3) gives r-1, r-2, r-3. A start above the end gives an empty
// list.
std::vector<std::string> uidsOf(int from, int to) {
  std::vector<std::string> uids;
  for (int value = from; value <= to; ++value) uids.push_back(fmt::format("r-{}", value));
  return uids;
}

// Nine readings in batches of two give four batches, each cut when the next reading arrives, so
// reading 9 stays behind in the stream. All four batches must be waiting while the endpoint
// answers 500, including the one being tried, and all must leave once it answers 200.
TEST_F(RouterTest, AnEndpointThatFailsForAWhileGetsEveryReadingInBatchOrder) {
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  // Set before the flow starts, so that even the first post is refused.
  http.SetStatus(500);
  router->StartIntegrationFlow();

  for (int value = 1; value <= 9; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  ASSERT_TRUE(logs.WaitFor("HTTP publish error. Err:error response from service . code =  500", 10000));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 4; }, 10s));
  http.SetStatus(200);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 0; }, 20s));
  EXPECT_EQ(firstArrivals(postedMessages()), uidsOf(1, 8));
  EXPECT_EQ(uplink->BatchesWaiting(), 0u);
}

// Checks two things with a slow endpoint: commands are still answered quickly, and no cut batch is
// dropped. Sixty readings in pairs give 29 batches, the last of them cut by reading 59.
TEST_F(RouterTest, AHangingEndpointHoldsUpNoCommandAndGetsEverythingAfterwards) {
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  http.SetDelay(2s);  // past the 1 s time-out of these tests
  router->StartIntegrationFlow();

  // Far more batches than the stream's sink queue holds.
  for (int value = 1; value <= 60; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  // A configuration command also starts a site upload to the same endpoint.
  for (const char* type : {"cmd.config.extended_set", "cmd.app.get_state", "cmd.app.factory_reset"}) {
    SCOPED_TRACE(type);
    const auto began = std::chrono::steady_clock::now();
    const std::string uid = send(type, type == std::string("cmd.config.extended_set") ? "object" : "null",
                                 type == std::string("cmd.config.extended_set") ? R"({"meter_id":"m-9"})" : "null",
                                 kRespTo);
    // Replies to the earlier commands are still in the list, so the search is for this uid. The
    // closing quote in the pattern keeps "req-1" from matching "req-10".
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          for (const auto& message : peer->Messages(kRespTo)) {
            if (message.payload.find("\"corid\":\"" + uid + "\"") != std::string::npos) return true;
          }
          return false;
        },
        10s));
    // The wait above allows 10 s so that a slow reply is found and fails here as slow, instead of
    // being reported as missing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  // A little below the 29 batches that can be cut; it shows that they pile up in the uplink while
  // the endpoint hangs.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() >= 25; }, 10s));

  http.SetDelay(0ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return uplink->BatchesWaiting() == 0; }, 60s));
  std::vector<JsonValue> events;
  for (const auto& request : http.Requests()) {
    // The site upload goes to the same endpoint with another msg_type, so it has to be left out
    // before the readings are compared.
    if (request.Header("msg_type") != "events") continue;
    const JsonValue batch = parseQuietly(request.body);
    if (const auto* items = batch.AsArray()) events.insert(events.end(), items->begin(), items->end());
  }
  // The last two readings wait in the stream for the batch that the next reading cuts.
  EXPECT_EQ(firstArrivals(events), uidsOf(1, 58));
}

// The first post is refused with 401, the uplink asks the bridge for a new token, and the same
// batch goes out again. Equal bodies show that it was the batch that was retried, not the next
// one.
TEST_F(RouterTest, ARefusedTokenIsRenewedFromTheCloudBridgeAndTheRetryCarriesIt) {
  testsupport::CloudBridge bridge(broker.Uri(), 1, "evt.clbridge.auth_token_report", quop::QuopValue(std::string("renewed-1")));
  configs->BatchSize = 1;
  configs->BatchInterval = 0;
  startRouter(quickRetries());
  testsupport::LogCapture logs;
  uplink->SetHubToken("expired");
  // Set before the flow starts, so the refusal meets the post that carries the expired token.
  http.QueueStatuses({401});
  router->StartIntegrationFlow();

  // The second reading cuts the batch of the first.
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 1)));
  ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", 2)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return http.Requests().size() >= 2 && uplink->BatchesWaiting() == 0; }, 20s));
  const auto requests = http.Requests();
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer expired");
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer renewed-1");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_FALSE(bridge.Requests().empty());
  // Polled, because nothing above waits for the app state to change.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return lifecycle->GetAllStates().App == "RUNNING"; }, 5s));
  EXPECT_TRUE(logs.Contains("<main> Hub token is set."));
}

// The record is shared, so changing its path after the start is enough to redirect the save. The
// directory does not exist, so the save fails, yet the command must still be answered, with
// "error" as its op_status.
TEST_F(RouterTest, AFailedSaveIsReportedInTheReply) {
  startRouter();
  testsupport::LogCapture logs;
  configs->Path = dir_ / "missing/config.json";
  send("cmd.config.extended_set", "object", R"({"meter_id":"m-5"})", kRespTo);
  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(member(parse(got[0].val), "op_status")), "error");
  EXPECT_TRUE(logs.Contains("Can't save config file. Err:create "));
}

// Publishes no reading and sends no command, so it counts on the running flow posting by itself.
// The first post must time out after 500 ms, and a later one must succeed once the delay is gone.
TEST_F(RouterTest, AnEndpointThatNeverAnswersDoesNotStopTheSender) {
  UplinkOptions options;
  options.httpTimeout = 500ms;
  options.siteRequestTimeoutSec = 1;
  startRouter(options);
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  http.SetDelay(30s);
  router->StartIntegrationFlow();

  ASSERT_TRUE(logs.WaitFor("HTTP publish error. Err:", 10000));
  EXPECT_TRUE(logs.Contains("timed out"));
  http.SetDelay(0ms);
  EXPECT_TRUE(logs.WaitFor("Cloud endpoint response code = 200 OK", 10000));
}

// Starts the flow a second time while batches from the first are still waiting. Neither those
// batches nor the reading left in the stream may be lost, sent twice or overtaken by newer ones.
TEST_F(RouterTest, ASecondFlowKeepsPostingTheWaitingBatchesInOrder) {
  // Batches of two, cut by size only; a slow endpoint lets them pile up in the queue.
  configs->BatchSize = 2;
  configs->BatchInterval = 0;
  startRouter();
  uplink->SetHubToken("hub-token-1");  // the sender posts once there is a token
  testsupport::LogCapture logs;
  http.SetDelay(1s);
  router->StartIntegrationFlow();

  for (int value = 1; value <= 9; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));
  // All nine readings must have passed through before the second start, or some of them would
  // belong to the new flow and the case would not be tested.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logs.Count("--enqueued--") == 9; }, 10s));
  // Four batches are out of the stream; the first may be on its way, the rest wait.
  ASSERT_LT(http.Requests().size(), 4u);

  router->StartIntegrationFlow();
  http.SetDelay(0ms);
  // Reading 10 completes the pair begun by reading 9 before the restart. Reading 13 only cuts the
  // batch of 11 and 12 and stays in the stream, which makes six batches in total.
  for (int value = 10; value <= 13; ++value) ASSERT_TRUE(peer->Publish(kMeterTopic, reportOf("meter_elec", value)));

  ASSERT_TRUE(http.WaitForRequests(6, 20s));
  std::vector<std::vector<double>> batches;
  for (const auto& request : http.Requests()) {
    std::vector<double> values;
    const JsonValue batch = parse(request.body);
    ASSERT_TRUE(batch.AsArray()) << request.body;
    // A value that is not a number becomes -1, which no reading uses, so it shows up in the
    // comparison below.
    for (const auto& message : *batch.AsArray()) values.push_back(member(message, "val").AsNumber() ? *member(message, "val").AsNumber() : -1);
    batches.push_back(values);
  }
  EXPECT_EQ(batches, (std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}}));
}

// The integration flow is not started, so the single request can only be the site upload caused by
// the command. The reply comes first and does not depend on the upload, which still lacks a token
// at that point.
TEST_F(RouterTest, ConfigurationUploadsTheSiteTaggedWithTheMeterId) {
  testsupport::CoreService core(broker.Uri());
  core.AnswerWith(R"({"thing":[{"id":1,"addr":"a","name":"hall","room":0},{"id":2,"addr":"b","name":"boiler","room":0}],)"
                  R"("device":[{"id":7,"model":"meter"}]})");
  testsupport::LogCapture log;
  startRouter();
  const std::string uid = send("cmd.config.extended_set", "object", R"({"meter_id":"M1"})", kRespTo);

  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "evt.app.config_report");
  EXPECT_EQ(got[0].corid, uid);
  // The upload waits for the first hub token.
  EXPECT_FALSE(http.WaitForRequests(1, 1500ms));
  uplink->SetHubToken("hub-token-1");
  ASSERT_TRUE(http.WaitForRequests(1, 10s));
  const auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("msg_type"), "site-structure");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer hub-token-1");
  EXPECT_EQ(requests[0].Header("content-encoding"), "gzip");
  const JsonValue upload = parse(requests[0].body);
  EXPECT_EQ(text(member(member(upload, "metadata"), "meter_id")), "M1");
  const JsonValue things = member(member(upload, "structure"), "thing");
  ASSERT_TRUE(things.IsArray());
  // Matches the two things in the prepared answer, and the log line below must give the same
  // number.
  EXPECT_EQ(things.AsArray()->size(), 2u);
  EXPECT_TRUE(log.Contains("Site info successfully loaded . Number of things = 2"));
}

// The core service gets the request but does not answer, so the request runs into the 1 s limit
// from testOptions. The command's reply must arrive all the same.
TEST_F(RouterTest, SilentCoreServicePostsNothingAndTheReportIsStillSent) {
  testsupport::CoreService core(broker.Uri());  // silent
  testsupport::LogCapture log;
  startRouter();
  // With a token in place, a missing post can only be due to the missing site data and not to the
  // wait for a token.
  uplink->SetHubToken("hub-token-1");
  send("cmd.config.extended_set", "object", R"({"meter_id":"M2"})", kRespTo);

  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "evt.app.config_report");
  EXPECT_TRUE(core.WaitForRequests(1));
  EXPECT_TRUE(log.WaitFor("Failed to request site from orvello.Err:request timed out"));
  EXPECT_TRUE(log.WaitFor("Can't send site-struct update . Err:request timed out"));
  // Checked after both time-out lines were logged, when the attempt to upload has already been
  // given up.
  EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
}  // namespace app
