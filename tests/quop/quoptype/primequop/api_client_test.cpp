// The site client against a core service played on a real broker: requests and their
// answers, the cache and its reloads, and change notifications applied to the cache and
// handed to subscribers.
#include "quop/quoptype/primequop/api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "tests/support/core_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace quop::primequop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::WaitUntil;

// The answer address a client of this name puts into its requests unless it has a cloud service.
// NotifyRouterTest also publishes on it, to show that the router does not apply what arrives
// there.
constexpr const char* kAppResponseTopic = "pt:j1/mt:rsp/rt:app/rn:veltrun-zezire/ad:1";
// Upper bound for things that happen on another thread. It is far above the 1 s request timeout,
// so running into it means failure rather than a slow run.
constexpr auto kWait = 10s;

using testsupport::CoreService;

// Keeps the order of the list, so comparing the result checks the order of the parts as well as
// which ones are there.
template <class T>
std::vector<std::int32_t> ids(const std::vector<T>& parts) {
  std::vector<std::int32_t> out;
  for (const auto& part : parts) out.push_back(part.ID);
  return out;
}

using Ids = std::vector<std::int32_t>;

// Index of the first captured line containing `fragment`, or -1.
long lineIndex(const LogCapture& log, const std::string& fragment) {
  // One snapshot is searched, so lines logged during the loop cannot disturb it. Indexes from
  // separate calls can be compared as long as the capture just appends.
  const auto lines = log.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find(fragment) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

class ApiClientTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    // The base class goes first because the transport and the core service both need the broker's
    // URI.
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "api-client-under-test");
    core = std::make_unique<CoreService>(broker.Uri());
  }
  void TearDown() override {
    // Reverse of the set-up order: the core service goes before the base class tears down. The
    // transport stays with the fixture object until that is destroyed.
    core.reset();
    MosquittoTest::TearDown();
  }

  // A client with short waits: 1 s per request, 10 ms pause unit between attempts.
  std::shared_ptr<ApiClient> NewClient(std::vector<ApiClientOption> options = {}, bool loadCache = false) {
    // The short waits go in front, so the options a test passes come after them in the list.
    options.insert(options.begin(), {WithRequestTimeout(1), WithReloadPauseUnit(10ms)});
    return NewApiClient("veltrun-zezire", transport, loadCache, std::move(options));
  }

  // Shared with the clients built by NewClient, and kept here so a test can also look at the
  // channels registered on it.
  std::shared_ptr<MqttTransport> transport;
  std::unique_ptr<CoreService> core;
};

// ---- answers ----

struct AnswerCase {
  // `param` is the JSON text the core service answers with and `success` the flag sent along with
  // it. The lists hold the IDs expected in the site, in order; an empty list means that nothing of
  // that kind may appear.
  std::string name;
  std::string param;
  bool success;
  Ids devices, things, rooms, areas;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would not do here,
// as it brings in a second testing::Test base.
class AnswerCases : public ApiClientTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerCases, BuildsTheSiteFromWhatDecodes) {
  const auto& c = GetParam();
  core->AnswerWith(c.param, "evt.pd7.response", c.success);
  auto client = NewClient();
  auto site = client->GetSite(false);
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(ids(site->Devices), c.devices);
  EXPECT_EQ(ids(site->Things), c.things);
  EXPECT_EQ(ids(site->Rooms), c.rooms);
  EXPECT_EQ(ids(site->Areas), c.areas);
  // The cache is off: a plain request leaves it alone.
  EXPECT_TRUE(client->IsCacheEmpty());
}

// Decoding fails per member, not per element: in the third case the string ID "5" also costs the
// valid device 4, while thing 12, room 2 and area 3 survive. A null param and an answer flagged
// unsuccessful both still give a site, not an error.
INSTANTIATE_TEST_SUITE_P(
    Site, AnswerCases,
    testing::Values(
        AnswerCase{"OnlyDevicesAndRooms", R"({"device":[{"id":4,"model":"m"}],"room":[{"id":2,"alias":"Hall"}]})",
                   true, {4}, {}, {2}, {}},
        AnswerCase{"NullParamIsAnEmptySite", "null", true, {}, {}, {}, {}},
        AnswerCase{"OneBadDeviceEmptiesOnlyTheDevices",
                   R"({"device":[{"id":4},{"id":"5"}],"thing":[{"id":12}],"room":[{"id":2}],"area":[{"id":3}]})",
                   true, {}, {12}, {2}, {3}},
        AnswerCase{"UnsuccessfulAnswerStillYieldsItsMembers", R"({"thing":[{"id":7},{"id":8}]})", false, {}, {7, 8},
                   {}, {}}),
    [](const auto& tested) { return tested.param.name; });

struct RequestCase {
  std::string name;
  std::vector<ApiClientOption> options;
  std::string value;     // "val" of the request, as sent
  std::string respondTo;
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class RequestCases : public ApiClientTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestCases, AsksForTheWantedMembersAndTakesTheAnswer) {
  const auto& c = GetParam();
  core->AnswerWith(R"({"thing":[{"id":1}]})");
  auto client = NewClient(c.options);
  auto site = client->GetSite(false);
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(ids(site->Things), Ids{1});

  const auto requests = core->Requests();
  // Exactly one request: a plain GetSite that gets its answer sends nothing further.
  ASSERT_EQ(requests.size(), 1u);
  // The reference points into what `requests` holds, so that vector has to stay alive for the
  // checks below.
  const auto& request = *requests[0];
  EXPECT_EQ(request.Type, "cmd.pd7.request");
  EXPECT_EQ(request.Service, "orvello");
  EXPECT_EQ(request.ValueType, "object");
  // Compared as text, so the key order and the order of the component names are part of what is
  // checked.
  EXPECT_EQ(request.ValueObj, c.value);
  EXPECT_EQ(request.ResponseToTopic, c.respondTo);
  EXPECT_EQ(request.Source, "veltrun-zezire");
  EXPECT_FALSE(request.UID.empty());
  // The address the client reports must be the one it sent, or answers would go somewhere it does
  // not expect.
  EXPECT_EQ(client->ResponseAddress().Serialize(), c.respondTo);
}

// Apps sync appends four names to the default four; the two adjacent raw strings are joined into
// one by the compiler. The cloud service leaves the command as it is and changes just the address
// for the answer.
INSTANTIATE_TEST_SUITE_P(
    Request, RequestCases,
    testing::Values(
        RequestCase{"Default", {},
                    R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})",
                    kAppResponseTopic},
        RequestCase{"AppsSync", {WithOrvAppsSync(true)},
                    R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area",)"
                    R"("shortcut","house","mode","service"]}})",
                    kAppResponseTopic},
        RequestCase{"CloudService", {WithCloudService("abc")},
                    R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})",
                    "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:abc"}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(ApiClientTest, FailedRequestsReturnTheirErrors) {
  auto client = NewClient();
  // Nothing comes back, so this step lasts the full 1 s timeout set in NewClient.
  core->BeSilent();
  auto silent = client->GetSite(false);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Code(), ErrorCode::TimedOut);

  // The param would decode well; the message type alone makes the client refuse the answer.
  core->AnswerWith(R"({"device":[{"id":1}]})", "evt.pd7.report");
  auto otherType = client->GetSite(false);
  ASSERT_FALSE(otherType);
  EXPECT_EQ(otherType.error().Text(), "wrong quop msg type");

  // Valid JSON, but an array where an object is needed. Contrast this with a null param, which
  // AnswerCases accepts as an empty site.
  core->AnswerWith("[1,2]");
  auto paramNotAnObject = client->GetSite(false);
  ASSERT_FALSE(paramNotAnObject);
  EXPECT_FALSE(paramNotAnObject.error().Text().empty());
}

// ---- the cache ----

TEST_F(ApiClientTest, ReloadRetriesThenServesAndRefreshesTheCache) {
  LogCapture log;
  core->AnswerWith(R"({"device":[{"id":1}],"room":[{"id":2}]})");
  // The first request gets no answer and times out, so the reload needs the second of its two
  // attempts.
  core->IgnoreNext(1);
  auto client = NewClient();

  ASSERT_TRUE(client->ReloadSiteToCache(2));
  const long attempt1 = lineIndex(log, "<PQ-API> Reloading site into the cache.Attempt 1");
  const long failed = lineIndex(log, "<PQ-API> site sync error :request timed out");
  const long attempt2 = lineIndex(log, "<PQ-API> Reloading site into the cache.Attempt 2");
  const long loaded = lineIndex(log, "<PQ-API> Site loaded successfully");
  // lineIndex gives -1 for a missing line. Checking the first index against 0 and then demanding
  // strictly rising values therefore also proves that the three later lines exist.
  EXPECT_TRUE(attempt1 >= 0 && attempt1 < failed && failed < attempt2 && attempt2 < loaded)
      << attempt1 << " " << failed << " " << attempt2 << " " << loaded;
  EXPECT_FALSE(client->IsCacheEmpty());

  // From the cache: no further request.
  auto cached = client->GetSite(true);
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(ids(cached->Devices), Ids{1});
  // Both requests come from the reload, one per attempt; the cached read added none.
  EXPECT_EQ(core->Requests().size(), 2u);

  // With the cache on, a fresh request replaces the cache.
  core->AnswerWith(R"({"device":[{"id":5}]})");
  ASSERT_TRUE(client->GetSite(false));
  EXPECT_EQ(ids(client->CachedSite().Devices), Ids{5});
  // The site is replaced as a whole, not merged: room 2 is gone because the new answer did not
  // mention rooms.
  EXPECT_TRUE(client->CachedSite().Rooms.empty());
}

TEST_F(ApiClientTest, EmptyCacheWithFailingReloadIsAnError) {
  LogCapture log;
  // No answer has been set on the core service, and the reload triggered by the cached read ends
  // in a timeout.
  auto client = NewClient();
  auto site = client->GetSite(true);
  ASSERT_FALSE(site);
  // The caller sees that the cache is empty, while the timeout behind it appears in the log alone.
  // One request was sent, so this path does not retry.
  EXPECT_EQ(site.error().Text(), "cache is empty");
  EXPECT_EQ(core->Requests().size(), 1u);
  EXPECT_TRUE(log.Contains("<PQ-API> Empty site cache.Reloading..."));
  EXPECT_TRUE(log.Contains("<PQ-API>: request timed out"));
  EXPECT_TRUE(log.Contains("<PQ-API> Error reloading cache: request timed out"));
}

TEST_F(ApiClientTest, CacheOfOnlyShortcutsCountsAsEmpty) {
  core->AnswerWith(R"({"shortcut":[{"id":3,"client":{},"action":{"device":{"12":{"power":"on"}},"room":null}}]})");
  auto client = NewClient({WithOrvAppsSync(true)});
  // The reload itself succeeds and stores the shortcut, yet the cache still counts as empty
  // afterwards. Success here does not imply a cache that can be served.
  ASSERT_TRUE(client->ReloadSiteToCache(1));
  EXPECT_EQ(ids(client->CachedSite().Shortcuts), Ids{3});
  EXPECT_TRUE(client->IsCacheEmpty());
  EXPECT_FALSE(client->ValidateAndReloadSiteCache());  // reloads once more, still empty
  // One request from ReloadSiteToCache and one from the validation, which does not loop although
  // the cache is still empty.
  EXPECT_EQ(core->Requests().size(), 2u);
}

TEST_F(ApiClientTest, InitialLoadUsesTheAppTopicAndLaterRequestsTheCloudTopic) {
  core->AnswerWith(R"({"area":[{"id":3}]})");
  // With loadCache set the site is fetched while the client is being created, so the cache can be
  // checked straight away without waiting.
  auto client = NewClient({WithCloudService("abc")}, /*loadCache=*/true);
  EXPECT_EQ(ids(client->CachedSite().Areas), Ids{3});
  ASSERT_TRUE(client->GetSite(false));
  const auto requests = core->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->ResponseToTopic, kAppResponseTopic);
  EXPECT_EQ(requests[1]->ResponseToTopic, "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:abc");
}

// ---- notifications ----

// A client whose cache holds device 1 (model "m1"), things 12 and 13 and room 2, with
// its notification router listening.
class NotifyRouterTest : public ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    // Set before the reload, which fetches this site as the starting point of the tests below.
    core->AnswerWith(R"({"device":[{"id":1,"model":"m1"}],"thing":[{"id":12},{"id":13}],"room":[{"id":2}]})");
    client = NewClient();
    ASSERT_TRUE(client->ReloadSiteToCache(1));
    client->StartNotifyRouter();
    // A notification sent before the router has subscribed could be missed, so no test may publish
    // earlier than this.
    ASSERT_TRUE(WaitForListening(1));
  }
  void TearDown() override {
    // The client goes first, while the core service and the broker fixture it works with are still
    // up.
    client.reset();
    ApiClientTest::TearDown();
  }

  // Waits until `passes` router passes have registered their queue and subscribed.
  bool WaitForListening(std::size_t passes) {
    // The count covers the whole life of the capture, so a test that restarts the router has to
    // wait for 2, not for 1.
    return WaitUntil([&] { return log.Count("<PQ-API> Notify router listening on") >= passes; }, kWait);
  }
  bool WaitForDevice(std::int32_t id) {
    return WaitUntil([&] { return client->CachedSite().FindIndex("device", id) >= 0; }, kWait);
  }

  // Declared before the client, so it is destroyed after it, and it is already capturing when
  // SetUp creates the client.
  LogCapture log;
  std::shared_ptr<ApiClient> client;
};

// Seven notifications are sent and just the last is waited for. As they are handled in order, its
// log line shows that those before it are done and the cache can be checked once.
TEST_F(NotifyRouterTest, AppliesNotificationsInOrder) {
  ASSERT_TRUE(core->Notify(R"({"cmd":"add","component":"device","param":{"id":1,"model":"changed"}})"));
  ASSERT_TRUE(core->Notify(R"({"cmd":"edit","component":"device","param":{"id":5,"model":"new"}})"));
  ASSERT_TRUE(core->Notify(R"({"cmd":"set","component":"room","param":{"id":2,"alias":"Set"}})"));
  // Would remove thing 13 if the router went by the content, but the message type is that of an
  // answer.
  ASSERT_TRUE(core->Notify(R"({"cmd":"delete","component":"thing","id":13})", "evt.pd7.response"));
  // The right type this time, but sent to the client's response topic instead of the default one
  // for notifications.
  ASSERT_TRUE(core->Notify(R"({"cmd":"delete","component":"thing","id":13})", "evt.pd7.notify", kAppResponseTopic));
  ASSERT_TRUE(core->Notify(R"({"cmd":"delete","component":"room","id":99})"));
  // The fraction is cut off, so 12.7 removes thing 12.
  ASSERT_TRUE(core->Notify(R"({"cmd":"delete","component":"thing","id":12.7})"));

  ASSERT_TRUE(log.WaitFor("thing with ID:12 is deleted", 10000));
  const Site site = client->CachedSite();
  ASSERT_EQ(ids(site.Devices), (Ids{1, 5}));
  EXPECT_EQ(site.Devices[0].Model, "m1");  // add of an existing ID changes nothing
  EXPECT_EQ(site.Devices[1].Model, "new");  // edit of a missing ID appends
  EXPECT_EQ(ids(site.Things), Ids{13});    // the other topic and the other type were not applied
  ASSERT_EQ(ids(site.Rooms), Ids{2});
  EXPECT_EQ(site.Rooms[0].Alias, "");  // "set" changes nothing
  EXPECT_TRUE(log.Contains("<PQ-API> Can't cast to Notify. Err:wrong quop msg type"));
  EXPECT_TRUE(log.Contains("RemoveWithID: Room ID:99 not found"));
  EXPECT_FALSE(log.Contains("CRASHED"));
}

TEST_F(NotifyRouterTest, AFailingNotificationIsLoggedAndThoseQueuedBehindItAreApplied) {
  // A room cannot be decoded from an array, so applying this one fails.
  ASSERT_TRUE(core->Notify(R"({"cmd":"edit","component":"room","param":[1,2]})"));
  // Sent right behind the failing one, so that several are likely to be waiting when it fails.
  // Losing any of them would leave a gap in the list of IDs below.
  for (int id = 11; id <= 18; ++id) {
    ASSERT_TRUE(core->Notify(R"({"cmd":"add","component":"device","param":{"id":)" + std::to_string(id) + "}}"));
  }
  ASSERT_TRUE(WaitForDevice(18));
  EXPECT_EQ(ids(client->CachedSite().Devices), (Ids{1, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(ids(client->CachedSite().Rooms), Ids{2});
  // One logged failure and no restart line: the router carried on with its queue in the same pass.
  EXPECT_EQ(log.Count("<PQ-API> notify router CRASHED with error :"), 1u);
  EXPECT_FALSE(log.Contains("<PQ-API> Restarting notify router"));
}

TEST_F(NotifyRouterTest, HandsNotificationsToMatchingSubscribers) {
  auto deviceEdits = std::make_shared<NotifyCh>(10);
  auto everything = std::make_shared<NotifyCh>(10);
  auto full = std::make_shared<NotifyCh>(1);
  // Fills the single slot, so each later send to this channel misses. A full subscriber must
  // neither hold up the router nor keep the others from their notifications.
  ASSERT_TRUE(full->try_send(Notify{}));
  client->AddNotifySubscriber("device-edits", deviceEdits, NotifyFilter{"edit", "device"});
  client->AddNotifySubscriber("everything", everything);
  client->AddNotifySubscriber("full", full);

  ASSERT_TRUE(core->Notify(R"({"cmd":"edit","component":"device","param":{"id":7}})"));
  ASSERT_TRUE(core->Notify(R"({"cmd":"add","component":"shortcut","param":{"id":4}})"));
  ASSERT_TRUE(core->Notify(R"({"cmd":"edit","component":"room","param":{"id":2,"alias":"Kitchen"}})"));

  // Reading from the unfiltered channel gives the order in which the notifications were handed on.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto got = everything->receive_for(kWait);
    ASSERT_TRUE(got) << "notification " << i;
    seen.push_back(got->Cmd + "/" + got->Component);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"edit/device", "add/shortcut", "edit/room"}));
  auto edit = deviceEdits->receive_for(1s);
  ASSERT_TRUE(edit);
  ASSERT_TRUE(edit->GetDevice());
  EXPECT_EQ(edit->GetDevice()->ID, 7);
  // "full" comes last in the fan-out: wait for its third miss before counting the rest.
  EXPECT_TRUE(WaitUntil([&] { return log.Count("<PQ-API> Send channel full is blocked ") == 3; }, kWait));
  // The one edit of a device was taken out above, so an empty channel proves that the filter held
  // back the shortcut and the room.
  EXPECT_EQ(deviceEdits->size(), 0u);
  // Without apps sync the shortcut was skipped but still handed on.
  EXPECT_TRUE(log.Contains("Component skipped"));
  EXPECT_TRUE(client->CachedSite().Shortcuts.empty());

  // All three notifications were received from this channel before, so anything found in it at the
  // end would have arrived after the removal.
  client->RemoveNotifySubscriber("everything");
  // Adding under a name in use replaces the entry. The delete below would not pass the earlier
  // edit filter, so receiving it shows that the filter is gone.
  client->AddNotifySubscriber("device-edits", deviceEdits);  // replaced without a filter
  ASSERT_TRUE(core->Notify(R"({"cmd":"delete","component":"device","id":7})"));
  auto removed = deviceEdits->receive_for(kWait);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Cmd, "delete");
  EXPECT_EQ(everything->size(), 0u);
}

TEST_F(NotifyRouterTest, StartsOnceStopsAndStartsAgain) {
  client->StartNotifyRouter();  // already running: no second task
  client->StopNotifyRouter();
  EXPECT_FALSE(client->IsNotifyRouterStarted());
  // One stop and one start in the log, although StartNotifyRouter was called twice by now, once in
  // SetUp and once above.
  EXPECT_EQ(log.Count("<PQ-API> Notify router stopped "), 1u);
  EXPECT_EQ(log.Count("<PQ-API> Notify router listening on"), 1u);
  const auto channels = transport->RegisteredChannels();
  // Stopping must also take the router's queue off the shared transport, where it is registered
  // under the client's name.
  EXPECT_EQ(std::count(channels.begin(), channels.end(), "veltrun-zezire"), 0);
  client->StopNotifyRouter();  // idempotent

  client->StartNotifyRouter();
  // The first pass already left one such line, so the second is the sign that the restarted router
  // is subscribed.
  ASSERT_TRUE(WaitForListening(2));
  EXPECT_TRUE(client->IsNotifyRouterStarted());
  ASSERT_TRUE(core->Notify(R"({"cmd":"edit","component":"device","param":{"id":6}})"));
  EXPECT_TRUE(WaitForDevice(6));
}

}  // namespace
}  // namespace quop::primequop
