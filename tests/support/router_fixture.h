// RouterTest: the router and the uplink of the application against a real broker and a
// real HTTP endpoint, with a peer that sends commands and reports and records what the app
// publishes. The work dir holds the shipped manifest; the configuration starts in memory
// with batches of three or one second.
//
// Only tests of the application may use it: it builds the application's own objects.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quop/json/record.h"
#include "src/router/from_quop_router.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/hub_messages.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/raw_quop.h"
#include "tests/support/test_files.h"

namespace app::routertest {

using quop::json::JsonValue;
using testsupport::kAppCommandTopic;
using testsupport::kMeterTopic;
using namespace std::chrono_literals;

// Where the app publishes a command's reply when the command names no "resp_to".
inline constexpr const char* kReplyTopic = "pt:j1/mt:evt/rt:ad/rn:veltrun-zezire/ad:1";
// The "resp_to" the tests' commands name.
inline constexpr const char* kRespTo = testsupport::kTesterReplyTopic;

// With the members every hub service sends beside the value.
inline std::string payloadOf(const std::string& type, const std::string& serv, const std::string& valT,
                      const std::string& val, const std::string& uid, const std::string& respTo) {
  return testsupport::RawQuop(type, serv, valT, val, uid, respTo,
                              R"(,"props":null,"tags":null,"ctime":"2024-05-01T10:00:00+02:00","ver":"1")");
}

inline std::string reportOf(const std::string& serv, double value) {
  return payloadOf("evt.meter.report", serv, "float", fmt::format("{}", value), fmt::format("r-{}", value), "");
}

inline JsonValue parse(const std::string& text) {
  JsonValue value;
  EXPECT_TRUE(quop::json::DecodeJson(text, value)) << text;
  return value;
}

// As parse, for polling predicates: text that is not JSON (yet) is null, not a failure.
inline JsonValue parseQuietly(const std::string& text) {
  JsonValue value;
  if (!quop::json::DecodeJson(text, value)) return {};
  return value;
}

// The member `key` of an object, null when absent.
inline JsonValue member(const JsonValue& object, const std::string& key) {
  const auto* members = object.AsObject();
  if (members == nullptr) return {};
  const auto it = members->find(key);
  return it == members->end() ? JsonValue() : it->second;
}

inline std::string text(const JsonValue& value) { return value.AsString() ? *value.AsString() : "<not text>"; }

struct Reply {
  std::string topic;
  std::string type;
  std::string serv;
  std::string corid;
  std::string val;  // the value's JSON text
  std::string payload;
};

class RouterTest : public testsupport::MosquittoTest {
 protected:
  void SetUp() override {
    MosquittoTest::SetUp();
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "defaults");
    std::filesystem::copy_file(std::string(VZ_SOURCE_DIR) + "/packaging/defaults/app-manifest.json",
                  dir_ / "defaults/app-manifest.json");
    configs = std::make_shared<Configs>();
    configs->Path = dir_ / "data/config.json";
    configs->WorkDir = dir_.Path();
    configs->MqttServerURI = broker.Uri();
    configs->MqttPassword = "broker-secret";
    configs->BatchSize = 3;
    configs->BatchInterval = 1;
    configs->ZeziReUrl = http.Url();
    lifecycle = quop::edgeapp::NewAppLifecycle();
    transport = quop::NewMqttTransport(broker.Uri(), "vz-router-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport->Start());
    peer = std::make_unique<testsupport::MqttPeer>(broker.Uri());
    ASSERT_TRUE(peer->Subscribe(kReplyTopic));
    ASSERT_TRUE(peer->Subscribe(kRespTo));
  }

  void TearDown() override {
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

  void startRouter(UplinkOptions options = testOptions()) {
    uplink = NewUplink(transport, lifecycle, configs, options);
    router = NewFromQuopRouter(transport, lifecycle, configs, uplink);
    router->StartRouter();
  }

  // Publishes a command to the app; returns its uid.
  std::string send(const std::string& type, const std::string& valT, const std::string& val,
                   const std::string& respTo, const std::string& serv = kServiceName) {
    const std::string uid = fmt::format("req-{}", ++sent_);
    EXPECT_TRUE(peer->Publish(kAppCommandTopic, payloadOf(type, serv, valT, val, uid, respTo)));
    return uid;
  }

  // The replies that arrived on `topic`, once `count` of them did (or 10 s passed).
  std::vector<Reply> replies(const std::string& topic, std::size_t count) {
    std::vector<Reply> out;
    for (const auto& message : peer->WaitForMessages(topic, count, 10s)) {
      auto decoded = quop::NewMessageFromBytes(message.payload);
      if (!decoded.message) continue;
      const auto& m = *decoded.message;
      out.push_back({message.topic, m.Type.str(), m.Service, m.CorrelationID, m.ValueObj, message.payload});
    }
    return out;
  }

  // Every message of every batch the endpoint received so far, in arrival order.
  std::vector<JsonValue> postedMessages() const {
    std::vector<JsonValue> out;
    for (const auto& request : http.Requests()) {
      const JsonValue batch = parseQuietly(request.body);
      if (const auto* items = batch.AsArray()) out.insert(out.end(), items->begin(), items->end());
    }
    return out;
  }

  // The values of the posted messages.
  std::vector<double> postedValues() const {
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
  int sent_ = 0;
};


}  // namespace app::routertest
