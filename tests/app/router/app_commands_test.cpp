// The app's commands through the router against a real broker: their replies and where
// they go, the states and the saved configuration they change, the failures that send
// nothing, and secrets kept out of reports and logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "quop/utils/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_fixture.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace routertest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- commands with a reply ----

struct CommandCase {
  // Becomes the last part of the test's name through the lambda at the end of the instantiation,
  // so it must be unique among the cases and hold only letters, digits and underscores, as
  // GoogleTest demands.
  std::string name;
  std::string type;
  std::string valT;
  // Raw JSON text, put in the message as it stands: a string value needs its own quotes inside,
  // and "null" is the JSON null.
  std::string val;
  // True sends kRespTo with the request and expects the reply there; false sends an empty resp_to
  // and expects the reply on kReplyTopic.
  bool withRespTo;
  std::string replyType;
  // Compared as text, not as parsed JSON, so the order of the keys and the spacing count too.
  std::string replyVal;
  quop::edgeapp::AppStates statesAfter;  // last-error members unused
  std::string savedMeterId;              // checked in the saved file when not empty
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

const std::string kAuthOk = R"({"status":"AUTHENTICATED","error_text":"","error_code":""})";
// Serves both refusals, the login with an empty password and the tokens with an empty refresh
// token. The error_code stays empty even though the status is ERROR.
const std::string kAuthRefused = R"({"status":"ERROR","error_text":"Empty username or password","error_code":""})";

class CommandTest : public RouterTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, RepliesWithTheRequestsCorrelationAndChangesTheStates) {
  const CommandCase& c = GetParam();
  startRouter();
  const std::string topic = c.withRespTo ? kRespTo : kReplyTopic;

  // The uid of the request is kept because the reply must carry it back as its corid.
  const std::string uid = send(c.type, c.valT, c.val, c.withRespTo ? kRespTo : "");

  const auto got = replies(topic, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, c.replyType);
  EXPECT_EQ(got[0].serv, "veltrun-zezire");
  EXPECT_EQ(got[0].corid, uid);
  EXPECT_EQ(got[0].val, c.replyVal);
  // A reply goes to resp_to only, or to the reply address only.
  EXPECT_TRUE(peer->Messages(c.withRespTo ? kReplyTopic : kRespTo).empty());

  // Read once, without waiting: the test counts on the router having changed the states before the
  // reply goes out.
  auto states = lifecycle->GetAllStates();
  EXPECT_EQ(states, c.statesAfter);
  // Only the ExtendedSet case names an id; for the others the record and the file are not looked
  // at.
  if (!c.savedMeterId.empty()) {
    EXPECT_EQ(configs->MeterId, c.savedMeterId);
    const JsonValue saved = parse(quop::ReadFile(configs->Path).value_or(""));
    EXPECT_EQ(text(member(saved, "meter_id")), c.savedMeterId);
    // Only the meter id is taken from the request.
    EXPECT_EQ(member(saved, "batch_size"), JsonValue(3));
    // The ExtendedSet request also carries another data_ex_url and a batch_size of 7, and neither
    // may reach the record.
    EXPECT_EQ(configs->ZeziReUrl, http.Url());
  }
}

// The states once startRouter has run and no command has come, in the order app, connection,
// config, authentication, then the two last-error members. A case that changes nothing expects
// exactly this.
const quop::edgeapp::AppStates kStarted{"STARTING", "CONNECTED", "NOT_CONFIGURED", "NA", "", ""};

// Returns a copy of the given states with some replaced; an empty argument keeps the old value, so
// a state cannot be set to empty here. For example with(kStarted, "", "", "AUTHENTICATED") gives
// STARTING, CONNECTED, NOT_CONFIGURED, AUTHENTICATED. The connection state has no argument because
// no case changes it.
quop::edgeapp::AppStates with(quop::edgeapp::AppStates states, std::string app, std::string config, std::string auth) {
  if (!app.empty()) states.App = std::move(app);
  if (!config.empty()) states.Config = std::move(config);
  if (!auth.empty()) states.Auth = std::move(auth);
  return states;
}

// Each entry runs as a test with its own fixture, so no state passes from one to the next.
// ExtendedSet's reply already shows config as CONFIGURED, so the report has to be built after the
// change, while app stays STARTING.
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

TEST_F(RouterTest, ExtendedSetWithTheSameMeterIdConfiguresAgainAndAnEmptyOneLeavesTheStateAlone) {
  // Set before the router starts, so that the request below brings an id that is already there.
  configs->MeterId = "m-1";
  startRouter();
  testsupport::LogCapture logs;

  // Same id, as after a factory reset: no save, but configured again, the log line and the report.
  send("cmd.config.extended_set", "object", R"({"meter_id":"m-1"})", kRespTo);
  ASSERT_EQ(replies(kRespTo, 1).size(), 1u);
  // The fixture leaves no file at this path before the first save, so its absence proves that
  // nothing was saved.
  EXPECT_FALSE(fs::exists(configs->Path));
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
  EXPECT_TRUE(logs.Contains("App reconfigured . New parameters : {"));

  // An empty id is stored and saved, and the state stays.
  lifecycle->SetConfigState("CONFIGURED");
  send("cmd.config.extended_set", "object", R"({"meter_id":""})", kRespTo);
  // The count runs on from the first reply, since the peer was not cleared in between: two
  // messages are expected, not one.
  ASSERT_EQ(replies(kRespTo, 2).size(), 2u);
  EXPECT_EQ(configs->MeterId, "");
  EXPECT_EQ(text(member(parse(quop::ReadFile(configs->Path).value_or("")), "meter_id")), "");
  EXPECT_EQ(lifecycle->ConfigState(), "CONFIGURED");
}

// ---- commands without a reply ----

TEST_F(RouterTest, SetLevelChangesTheLoggerAndSavesTheNameAsReceived) {
  startRouter();
  testsupport::LogCapture logs;
  struct Case {
    std::string val;
    spdlog::level::level_enum level;
    std::string line;
  };
  // The names come in mixed case to tell two rules apart: the logger takes them in any case and
  // logs them in lower case, while the file keeps them as received. The value holds its JSON
  // quotes, which the check on the file cuts off: "DEBUG" with quotes is 7 characters, and
  // substr(1, 5) leaves DEBUG. Warning has to come last, because the log checks after the loop
  // rely on that level.
  for (const Case& c : {Case{"\"DEBUG\"", spdlog::level::debug, "Log level updated to = debug"},
                        Case{"\"Warning\"", spdlog::level::warn, "Log level updated to = warning"}}) {
    SCOPED_TRACE(c.val);
    send("cmd.log.set_level", "string", c.val, kRespTo);
    // This command has no reply to wait for, so its effects are polled, first the logger's level
    // and then the saved name.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return spdlog::default_logger()->level() == c.level; }, 10s));
    // The file may be read while it is being rewritten: a read that does not decode is retried.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return text(member(parseQuietly(quop::ReadFile(configs->Path).value_or("{}")), "log_level")) == c.val.substr(1, c.val.size() - 2); },
        10s));
  }
  EXPECT_TRUE(logs.Contains("Log level updated to = debug"));
  // Logged at info level, which the warning level itself no longer shows.
  EXPECT_FALSE(logs.Contains("Log level updated to = warning"));
  // The level belongs to the whole process. Left at warning, it could hide info lines that later
  // tests look for.
  spdlog::set_level(spdlog::level::trace);

  // The sentinel shows that no reply was sent for either.
  const std::string sentinel = send("cmd.app.get_state", "null", "null", kRespTo);
  // Exactly one message, and it answers the sentinel: a reply to either level command would have
  // come first and raised the count.
  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].corid, sentinel);
  // The record is the routing task's own while it runs.
  router->Stop();
  EXPECT_EQ(configs->LogLevel, "Warning");
}

TEST_F(RouterTest, BadCommandsAreLoggedAndGetNoReply) {
  struct Case {
    std::string type;
    std::string valT;
    std::string val;
    std::string line;  // empty: nothing is logged
    // The defaults address this service and a topic that can be published on; only the rows about
    // a foreign service or a bad topic override them.
    std::string serv = kServiceName;
    std::string respTo = kRespTo;
  };
  // Each row spoils a request in one way: a wrong value type, a member of the wrong type, an
  // unknown level or command, another service, or a reply topic with wildcards, which MQTT forbids
  // in a publish. The last login would be answered with a refusal on a usable topic, so there it
  // is the reply that gets lost.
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
  // A known starting value, so that the check at the end can tell whether a rejected level was
  // stored.
  configs->LogLevel = "info";
  startRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.val + " " + c.serv + " " + c.respTo);
    // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
    // one.
    testsupport::LogCapture logs;
    // Drops the previous sentinel's reply, or the first message read below would be the old one.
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
    // A bad command must not be taken for a data message either.
    EXPECT_FALSE(logs.Contains("New data msg"));
  }
  // One router served all the rows, so these checks cover them together: no level, meter id or
  // login got through, and nothing was saved.
  EXPECT_EQ(configs->LogLevel, "info");
  EXPECT_EQ(configs->MeterId, "");
  EXPECT_EQ(lifecycle->AuthState(), "NA");
  EXPECT_FALSE(fs::exists(configs->Path));
}

TEST_F(RouterTest, ManifestIsReadPerRequestAndCarriesTheStatesOnlyWhenAsked) {
  startRouter();

  // The two requests differ only in their value. Replies come in the order of the requests, so the
  // first carries the states and the second does not.
  send("cmd.app.get_manifest", "string", "\"manifest_state\"", kRespTo);
  send("cmd.app.get_manifest", "string", "\"manifest\"", kRespTo);
  const auto got = replies(kRespTo, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "evt.app.manifest_report");

  const JsonValue withState = parse(got[0].val);
  EXPECT_EQ(text(member(member(withState, "app_state"), "connection")), "CONNECTED");
  EXPECT_EQ(text(member(member(withState, "config_state"), "data_ex_url")), http.Url());
  EXPECT_EQ(text(member(member(withState, "services").AsArray()->at(0), "name")), "veltrun-zezire");

  const JsonValue asLoaded = parse(got[1].val);
  // The member is there in both replies; without the states its connection is just empty, whereas
  // config_state is null.
  EXPECT_EQ(text(member(member(asLoaded, "app_state"), "connection")), "");
  EXPECT_TRUE(member(asLoaded, "config_state").IsNull());

  // A manifest that is gone is logged and not answered.
  testsupport::LogCapture logs;
  // Removed while the router runs: a manifest kept in memory from the earlier requests would still
  // be answered.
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
  // A token that is set is reported as a mask, an empty one as empty, so a reader of the report
  // can still see that none is configured.
  for (const Case& c : {Case{"hub-secret", "********"}, Case{"", ""}}) {
    SCOPED_TRACE(c.token);
    configs->DevHubToken = c.token;
    // Puts a secret in the query of the address, since the log line about new parameters must not
    // show it either.
    configs->ZeziReUrl = http.Url() + "?key=url-secret";
    startRouter();
    testsupport::LogCapture logs;
    peer->Clear();

    send("cmd.config.get_extended_report", "null", "null", kRespTo);
    send("cmd.app.get_manifest", "string", "\"manifest_state\"", kRespTo);
    // This request is what makes the router log its parameters, the line where a secret could slip
    // out.
    send("cmd.config.extended_set", "object", R"({"meter_id":"m-7"})", kRespTo);
    const auto got = replies(kRespTo, 3);
    ASSERT_EQ(got.size(), 3u);

    const JsonValue report = parse(got[0].val);
    EXPECT_EQ(got[0].type, "evt.config.extended_report");
    // Stops here when the report is no object, as the next line dereferences the pointer.
    ASSERT_TRUE(report.AsObject());
    EXPECT_EQ(report.AsObject()->size(), 15u);  // every key of the file form
    EXPECT_EQ(text(member(report, "mqtt_server_password")), "********");
    EXPECT_EQ(text(member(report, "dev_hub_token")), c.reportedToken);
    EXPECT_EQ(text(member(report, "mqtt_server_uri")), broker.Uri());

    const JsonValue configState = member(parse(got[1].val), "config_state");
    EXPECT_EQ(text(member(configState, "mqtt_server_password")), "********");
    EXPECT_EQ(text(member(configState, "dev_hub_token")), c.reportedToken);

    // Required first: without this line in the capture, the search for secrets below would pass
    // without having looked at the parameters.
    ASSERT_TRUE(logs.Contains("App reconfigured . New parameters : {"));
    for (const auto& line : logs.Lines()) {
      EXPECT_THAT(line.text, Not(HasSubstr("broker-secret")));
      EXPECT_THAT(line.text, Not(HasSubstr("url-secret")));
      // Every text contains the empty string, so with an empty token this check would fail on each
      // line.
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
    // Takes down the router and then the uplink, so that the next round starts new ones with the
    // other token. The meter id is cleared because the same id again would not count as a change
    // and would not be saved.
    router.reset();
    uplink.reset();
    configs->MeterId.clear();
  }
}

TEST_F(RouterTest, EveryCommandOfABurstIsAnswered) {
  startRouter();
  // Compared as sets of ids, so the order does not matter. A lost reply, or one sent twice in
  // place of another, leaves fewer than 50 ids and fails the comparison.
  std::set<std::string> sent;
  for (int i = 0; i < 50; ++i) sent.insert(send("cmd.app.get_state", "null", "null", kRespTo));
  std::set<std::string> answered;
  for (const auto& reply : replies(kRespTo, 50)) answered.insert(reply.corid);
  EXPECT_EQ(answered, sent);
}

TEST_F(RouterTest, AFailedSaveIsReportedInTheReply) {
  startRouter();
  testsupport::LogCapture logs;
  // The directory does not exist, so the file cannot be created. The path is changed before the
  // request is sent, as the save happens while the request is handled.
  configs->Path = dir_ / "missing/config.json";
  send("cmd.config.extended_set", "object", R"({"meter_id":"m-5"})", kRespTo);
  const auto got = replies(kRespTo, 1);
  ASSERT_EQ(got.size(), 1u);
  // The sender still gets its answer when the save fails, with "error" where a good save gives
  // "ok".
  EXPECT_EQ(text(member(parse(got[0].val), "op_status")), "error");
  EXPECT_TRUE(logs.Contains("Can't save config file. Err:create "));
}


}  // namespace
}  // namespace app
