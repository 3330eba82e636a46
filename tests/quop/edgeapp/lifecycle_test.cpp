/*
 * Checks how Lifecycle keeps four separate states (app, connection, config, auth), announces each
 * set call to named listener queues, and lets a thread wait for one state to reach a value. The
 * setter tests run the same steps over a shared table of the four kinds. The wait tests run the
 * waiter through std::async and use HasListener to see when it has registered, since a waiter
 * occupies a listener name while it waits and must give it up afterwards.
 */
#include "quop/edgeapp/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace quop::edgeapp {
namespace {

using namespace std::chrono_literals;

// Takes out whatever is queued without blocking and stops at the first empty read. The events are
// consumed, so a second drain of the same queue shows only what arrived in between.
std::vector<SystemEvent> drain(Channel<SystemEvent>& queue) {
  std::vector<SystemEvent> events;
  while (auto event = queue.receive_for(0ms)) events.push_back(std::move(*event));
  return events;
}

bool eventually(const std::function<bool()>& condition) { return testsupport::WaitUntil(condition, 5s); }

TEST(Lifecycle, StartsWithTheInitialStatesAndReportsThemAsOneRecord) {
  auto lifecycle = NewAppLifecycle();
  EXPECT_EQ(lifecycle->AppState(), "STARTING");
  EXPECT_EQ(lifecycle->ConnectionState(), "NA");
  EXPECT_EQ(lifecycle->ConfigState(), "NOT_CONFIGURED");
  EXPECT_EQ(lifecycle->AuthState(), "NA");
  EXPECT_EQ(lifecycle->PreviousAppState(), "");
  EXPECT_EQ(json::EncodeJson(lifecycle->GetAllStates()).value(),
            R"({"app":"STARTING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");
}

// One row per state kind: how to set and read it, the event type it announces, and the log lines
// it writes. A new kind needs a row here to be covered by the table-driven tests.
struct SetterCase {
  std::string kind;
  std::function<void(Lifecycle&, const State&)> set;
  std::function<State(const Lifecycle&)> get;
  std::string newLog;
  std::string dropLog;  // with NAME for the listener
  spdlog::level::level_enum dropLevel;
};

// SetAppState needs a lambda because it also takes optional parameters, so its member pointer does
// not fit the two-argument signature. It is also the one kind whose dropped events are logged as a
// warning rather than at debug level.
const std::vector<SetterCase>& setterCases() {
  static const std::vector<SetterCase> cases = {
      {"STATE", [](Lifecycle& l, const State& s) { l.SetAppState(s); }, &Lifecycle::AppState,
       "<sysEvt> New APP state = ", "<sysEvt> State listener NAME is busy , event dropped", spdlog::level::warn},
      {"CONFIG_STATE", &Lifecycle::SetConfigState, &Lifecycle::ConfigState, "<sysEvt> New CONFIG state = ",
       "<sysEvt> Config state listener NAME is busy , event dropped", spdlog::level::debug},
      {"AUTH_STATE", &Lifecycle::SetAuthState, &Lifecycle::AuthState, "<sysEvt> New AUTH state = ",
       "<sysEvt> Auth state listener NAME is busy , event dropped", spdlog::level::debug},
      {"CONNECTION_STATE", &Lifecycle::SetConnectionState, &Lifecycle::ConnectionState,
       "<sysEvt> New CONNECTION state = ", "<sysEvt> Connection state listener NAME is busy , event dropped",
       spdlog::level::debug},
  };
  return cases;
}

TEST(Lifecycle, EverySetterStoresLogsAndAnnouncesEachCallEvenWhenUnchanged) {
  for (const auto& c : setterCases()) {
    SCOPED_TRACE(c.kind);
    // Created anew for each kind, so the counts below cover just this round.
    testsupport::LogCapture log;
    auto lifecycle = NewAppLifecycle();
    // Room for five events, so neither of the two announcements can be dropped.
    auto queue = lifecycle->Subscribe("listener", 5);

    c.set(*lifecycle, "VALUE_A");
    c.set(*lifecycle, "VALUE_A");

    EXPECT_EQ(c.get(*lifecycle), "VALUE_A");
    EXPECT_EQ(log.Count(c.newLog + "VALUE_A"), 2u);
    const auto events = drain(*queue);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
      EXPECT_EQ(event.Type, c.kind);
      EXPECT_EQ(event.State, "VALUE_A");
      EXPECT_EQ(event.Info, "sys");
      EXPECT_EQ(event.Name, "");
      EXPECT_FALSE(event.Params.has_value());
    }
  }
}

TEST(Lifecycle, AppStateEventsCarryTheParamsAndKeepThePreviousState) {
  auto lifecycle = NewAppLifecycle();
  auto queue = lifecycle->Subscribe("listener", 5);
  lifecycle->SetAppState("NOT_CONFIGURED", StateParams{{"reason", "reset"}});
  lifecycle->SetAppState("RUNNING");

  // The second call moved NOT_CONFIGURED into the previous state when it stored RUNNING.
  EXPECT_EQ(lifecycle->PreviousAppState(), "NOT_CONFIGURED");
  const auto events = drain(*queue);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Params, (StateParams{{"reason", "reset"}}));
  EXPECT_FALSE(events[1].Params.has_value());
}

TEST(Lifecycle, FullListenerLosesTheEventWithALogWhileOthersGetIt) {
  for (const auto& c : setterCases()) {
    SCOPED_TRACE(c.kind);
    testsupport::LogCapture log;
    auto lifecycle = NewAppLifecycle();
    // A queue of one is full after the first event, which forces the second to be dropped for this
    // listener only.
    auto busy = lifecycle->Subscribe("busy", 1);
    auto reader = lifecycle->Subscribe("reader", 5);

    c.set(*lifecycle, "ONE");
    c.set(*lifecycle, "TWO");

    const auto kept = drain(*busy);
    ASSERT_EQ(kept.size(), 1u);
    // The older event stays and the new one is lost; a full queue does not push out its oldest
    // entry.
    EXPECT_EQ(kept[0].State, "ONE");
    EXPECT_EQ(drain(*reader).size(), 2u);
    std::string dropLog = c.dropLog;
    dropLog.replace(dropLog.find("NAME"), 4, "busy");
    const auto lines = log.Lines();
    const auto drop = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == dropLog; });
    ASSERT_NE(drop, lines.end());
    EXPECT_EQ(drop->level, c.dropLevel);
    // The listener with room left must not produce a drop line of its own.
    EXPECT_EQ(log.Count("is busy"), 1u);
  }
}

TEST(Lifecycle, SubscribeUnderAnExistingNameReplacesTheQueueAndUnsubscribeRemovesIt) {
  auto lifecycle = NewAppLifecycle();
  auto first = lifecycle->Subscribe("name", 5);
  auto second = lifecycle->Subscribe("name", 5);
  lifecycle->SetConfigState("CONFIGURED");
  EXPECT_TRUE(drain(*first).empty());
  EXPECT_EQ(drain(*second).size(), 1u);

  lifecycle->Unsubscribe("name");
  // Removing a name that is not registered must be harmless.
  lifecycle->Unsubscribe("never-registered");
  lifecycle->SetConfigState("NOT_CONFIGURED");
  EXPECT_FALSE(lifecycle->HasListener("name"));
  EXPECT_TRUE(drain(*second).empty());
  // Unsubscribing only detaches the queue. It stays open, so a thread blocked in receive on it is
  // not woken by the removal.
  EXPECT_FALSE(second->closed());
}

TEST(Lifecycle, WaitForStateReturnsAtOnceWhenTheStateIsAlreadyThere) {
  auto lifecycle = NewAppLifecycle();
  lifecycle->SetConfigState("CONFIGURED");
  // Run in another thread so that a waiter which overlooks the existing state shows up as a
  // timeout. It must still be released afterwards, because the future returned by std::async
  // blocks in its destructor until the task has ended.
  auto waiter = std::async(std::launch::async, [&] { lifecycle->WaitForState("main", "CONFIG_STATE", "CONFIGURED"); });
  const bool returned = waiter.wait_for(5s) == std::future_status::ready;
  if (!returned) lifecycle->SetConfigState("CONFIGURED");  // releases a waiter that missed it
  EXPECT_TRUE(returned);
  EXPECT_FALSE(lifecycle->HasListener("main"));

  // Each kind compares against its own state, exactly.
  EXPECT_TRUE(lifecycle->WaitForStateFor("w", "STATE", "STARTING", 0ms));
  EXPECT_TRUE(lifecycle->WaitForStateFor("w", "CONNECTION_STATE", "NA", 0ms));
  EXPECT_TRUE(lifecycle->WaitForStateFor("w", "AUTH_STATE", "NA", 0ms));
  EXPECT_FALSE(lifecycle->WaitForStateFor("w", "CONFIG_STATE", "configured", 0ms));
  // The config state is CONFIGURED at this point but the auth state is still NA, so a wait that
  // looked at the wrong state would succeed here.
  EXPECT_FALSE(lifecycle->WaitForStateFor("w", "AUTH_STATE", "CONFIGURED", 0ms));
  EXPECT_FALSE(lifecycle->WaitForStateFor("w", "OTHER_KIND", "CONFIGURED", 0ms));
  EXPECT_FALSE(lifecycle->HasListener("w"));
}

TEST(Lifecycle, WaitForStateIgnoresOtherKindsAndValuesAndUnregistersWhenDone) {
  auto lifecycle = NewAppLifecycle();
  auto waiter = std::async(std::launch::async, [&] { lifecycle->WaitForState("main", "CONFIG_STATE", "CONFIGURED"); });
  // The sets below must come after the waiter has registered, or they would not test how it
  // filters events.
  ASSERT_TRUE(eventually([&] { return lifecycle->HasListener("main"); }));

  // The wanted value under two other kinds, then the right kind with another value and with
  // different case.
  lifecycle->SetAppState("CONFIGURED");
  lifecycle->SetAuthState("CONFIGURED");
  lifecycle->SetConfigState("OTHER");
  lifecycle->SetConfigState("configured");
  // A waiter that took any of these for the wanted event would have returned by now.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);

  lifecycle->SetConfigState("CONFIGURED");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lifecycle->HasListener("main"));
}

TEST(Lifecycle, ABurstThatDropsTheWantedEventDelaysTheWaitButDoesNotMissIt) {
  auto lifecycle = NewAppLifecycle();
  auto waiter =
      std::async(std::launch::async, [&] { lifecycle->WaitForState("main", "CONNECTION_STATE", "CONNECTED"); });
  ASSERT_TRUE(eventually([&] { return lifecycle->HasListener("main"); }));

  // Far more events than the waiter's queue holds, the wanted one last: it is dropped
  // unless the waiter happens to keep up, and no further event follows.
  for (int i = 0; i < 1000; ++i) lifecycle->SetConnectionState("DISCONNECTED");
  lifecycle->SetConnectionState("CONNECTED");
  // The wait cannot rest on events alone: with the last one dropped, it has to look at the stored
  // state again to finish.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lifecycle->HasListener("main"));
}

TEST(Lifecycle, TimedWaitGivesUpAndUnregisters) {
  auto lifecycle = NewAppLifecycle();
  // A wait that times out must also remove its listener, or later events would go on filling a
  // queue that nobody reads.
  EXPECT_FALSE(lifecycle->WaitForStateFor("main", "CONFIG_STATE", "CONFIGURED", 20ms));
  EXPECT_FALSE(lifecycle->HasListener("main"));
}

}  // namespace
}  // namespace quop::edgeapp
