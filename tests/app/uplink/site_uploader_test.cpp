// The site upload end to end: a core service played on a real broker answers the site
// request, and the upload goes to a real HTTP server.
#include "src/uplink/site_uploader.h"

#include <gtest/gtest.h>

#include "quop/quoptype/primequop/api_client.h"
#include "tests/support/core_service.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using quop::primequop::ApiClient;

// Each test gets a new fixture, so the HTTP server starts with no recorded requests and the token
// keeper with no token set.
class SiteUploaderTest : public testsupport::MosquittoTest {
 protected:
  // The base class goes first because the transport and the core service both need the broker's
  // address.
  void SetUp() override {
    MosquittoTest::SetUp();
    transport = testsupport::StartedTransport(broker.Uri(), "uploader-under-test");
    core = std::make_unique<testsupport::CoreService>(broker.Uri());  // silent until told to answer
    // The short request timeout bounds how long the test with the silent core service has to wait.
    client = quop::primequop::NewApiClient("veltrun-zezire", transport, false,
                                           {quop::primequop::WithRequestTimeout(1)});
  }
  // The client and the core service are released before the base tears down the broker they were
  // set up on.
  void TearDown() override {
    client.reset();
    core.reset();
    MosquittoTest::TearDown();
  }

  testsupport::HttpServerFixture server;
  std::shared_ptr<quop::MqttTransport> transport;
  std::unique_ptr<testsupport::CoreService> core;
  std::shared_ptr<ApiClient> client;
  HttpPublisher publisher{5s};
  HubTokenKeeper tokens{{}, {}};
};

TEST_F(SiteUploaderTest, PostsTheSiteWithTheMeterId) {
  testsupport::LogCapture log;
  // The answer has to be set before the upload starts, since the core service stays silent until
  // then.
  core->AnswerWith(R"({"thing":[{"id":1,"name":"a"},{"id":2,"name":"b"}],"room":[{"id":3}]})");
  tokens.Set("site-tok");

  ASSERT_TRUE(UploadSiteStructure(*client, "M1", publisher, server.Url(), tokens));
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  const auto requests = server.Requests();
  // Stops the test here if the count is wrong, as the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("msg_type"), "site-structure");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer site-tok");

  SiteExtended uploaded;
  // Decoding the body back checks its content but not its layout; the two text checks further down
  // pin the order of the keys.
  ASSERT_TRUE(quop::json::DecodeJson(requests[0].body, uploaded)) << requests[0].body;
  ASSERT_TRUE(uploaded.Site);
  EXPECT_EQ(uploaded.Site->Things.size(), 2u);
  EXPECT_EQ(uploaded.Site->Rooms.size(), 1u);
  EXPECT_EQ(uploaded.Metadata.MeterId, "M1");
  // A match at position 0 means the body starts with this text, so the structure comes before the
  // metadata.
  EXPECT_EQ(requests[0].body.rfind(R"({"structure":{"thing":[)", 0), 0u) << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("metadata":{"meter_id":"M1"}})"), std::string::npos) << requests[0].body;
  EXPECT_TRUE(log.Contains("Site info successfully loaded . Number of things = 2"));
}

// No answer is set, so the site request runs into its timeout. The error comes back to the caller
// with its code kept, and the upload ends before anything is posted.
TEST_F(SiteUploaderTest, SilentCoreServicePostsNothing) {
  testsupport::LogCapture log;
  auto uploaded = UploadSiteStructure(*client, "M1", publisher, server.Url(), tokens);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().Code(), quop::ErrorCode::TimedOut);
  EXPECT_TRUE(log.Contains("Failed to request site from orvello.Err:request timed out"));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SiteUploaderTest, EndpointErrorIsReturned) {
  server.SetStatus(500);
  // A null site is not an error: it counts as zero things and is still posted, so the failure
  // below comes from the endpoint alone.
  core->AnswerWith("null");
  testsupport::LogCapture log;
  auto uploaded = UploadSiteStructure(*client, "M2", publisher, server.Url(), tokens);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().Text(), "error response from service . code =  500 Internal Server Error");
  EXPECT_TRUE(log.Contains("Number of things = 0"));
  // One request after a 500 shows that the upload does not try again by itself. It also went out
  // although no token was set.
  ASSERT_EQ(server.Requests().size(), 1u);
  // Empty lists are left out of the body, while the service part is written even with nothing in
  // it.
  EXPECT_EQ(server.Requests()[0].body, R"({"structure":{"service":{"fireAlarm":null}},"metadata":{"meter_id":"M2"}})");
}

}  // namespace
}  // namespace app
