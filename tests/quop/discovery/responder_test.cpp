// The discovery responder against a real broker: one report per request, on the fixed
// report topic, carrying the registered resource.
#include "quop/discovery/responder.h"

#include <gtest/gtest.h>

#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:discovery";
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:discovery";

// The properties are given as b, a so that sorted output can be told from insertion order. Fields
// left unset here appear in the expected report as empty strings, false, null or an empty object.
Resource appResource() {
  Resource r;
  r.ResourceName = "veltrun-zezire";
  r.ResourceType = "app";
  r.ResourceFullName = "Veltrun data exchange";
  r.Version = "1.0.0";
  r.AdapterInfo.Technology = "mqtt";
  r.Props = {{"b", "2"}, {"a", "1"}};
  r.IsInstanceConfigurable = true;
  return r;
}

// Gives each test a started transport for the responder and a separate peer that plays the
// requester. The peer subscribes to the report topic before the test body runs, because a report
// published earlier than that could be missed.
class ResponderTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "discovery-under-test");
    peer = std::make_unique<testsupport::MqttPeer>(broker.Uri());
    ASSERT_TRUE(peer->Subscribe(kReportTopic));
  }
  // The clients are released in reverse order of creation and before the base teardown, because
  // both were set up against the fixture's broker.
  void TearDown() override {
    peer.reset();
    transport.reset();
    MosquittoTest::TearDown();
  }

  std::shared_ptr<MqttTransport> transport;
  std::unique_ptr<testsupport::MqttPeer> peer;
};

TEST_F(ResponderTest, AnswersEveryRequestWithExactlyOneReport) {
  auto responder = NewServiceDiscoveryResponder(transport);
  responder->RegisterResource(appResource());
  responder->Start();
  // A request published before this subscription exists could go unanswered, so its presence is
  // checked before the peer sends anything.
  ASSERT_EQ(transport->Subscriptions().count(kRequestTopic), 1u);

  // Any type, service or content is a request, also one that names a resp_to topic.
  ASSERT_TRUE(peer->Publish(kRequestTopic, R"({"type":"cmd.discovery.request","serv":"system","val_t":"null"})"));
  ASSERT_TRUE(peer->Publish(kRequestTopic, R"({"type":"x","serv":"y","val_t":"string","val":"z","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","uid":"req-uid"})"));
  ASSERT_TRUE(peer->Publish(kRequestTopic, R"({"val_t":"null"})"));
  // Not requests: another topic.
  ASSERT_TRUE(peer->Publish("pt:j1/mt:cmd/rt:app/rn:veltrun-zezire/ad:1", R"({"type":"cmd.discovery.request","serv":"system","val_t":"null"})"));

  // Four messages were sent, but only three of them on the request topic, so three reports are
  // due.
  const auto reports = peer->WaitForMessages(kReportTopic, 3, 5s);
  ASSERT_EQ(reports.size(), 3u);
  const std::string expectedVal =
      R"({"resource_name":"veltrun-zezire","resource_type":"app","resource_full_name":"Veltrun data exchange",)"
      R"("description":"","author":"","version":"1.0.0","package_name":"","state":"","app_info":{},)"
      R"("adapter_info":{"fw_version":"","technology":"mqtt","hw_dependency":null,"network_management_type":""},)"
      R"("config_required":false,"configs":null,"props":{"a":"1","b":"2"},"doc_url":"",)"
      R"("is_instance_configurable":true,"instance_id":""})";
  for (const auto& report : reports) {
    auto decoded = NewMessageFromBytes(report.payload);
    ASSERT_TRUE(decoded.message) << report.payload;
    EXPECT_EQ(decoded.message->Type, "evt.discovery.report");
    EXPECT_EQ(decoded.message->Service, "system");
    EXPECT_EQ(decoded.message->ValueType, "object");
    // The second request carried the uid req-uid and a resp_to topic, yet its report has no
    // correlation id and arrives on the common topic like the others.
    EXPECT_EQ(decoded.message->CorrelationID, "");
    EXPECT_EQ(decoded.message->ValueObj, expectedVal);
  }

  // Stopping takes the request queue away from the transport and ends the task.
  responder->Stop();
  EXPECT_TRUE(transport->RegisteredChannels().empty());
}

TEST(ResourceJsonTest, EmptyResourceWritesNullTablesAndEmptyAppInfo) {
  // A props or configs table that was not filled is written as null, while app_info becomes an
  // empty object. Strings and flags are written with their empty values rather than left out.
  EXPECT_EQ(json::EncodeJson(Resource{}),
            R"({"resource_name":"","resource_type":"","resource_full_name":"","description":"","author":"",)"
            R"("version":"","package_name":"","state":"","app_info":{},)"
            R"("adapter_info":{"fw_version":"","technology":"","hw_dependency":null,"network_management_type":""},)"
            R"("config_required":false,"configs":null,"props":null,"doc_url":"","is_instance_configurable":false,)"
            R"("instance_id":""})");
}

}  // namespace
}  // namespace quop
