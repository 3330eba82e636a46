// CloudBridge: plays the hub's cloud bridge on a test broker. It answers the token
// request ("cmd.clbridge.get_auth_token" on pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1) from the
// n-th request on (counting from 1) with a message of the given type and value, sent to
// the request's "resp_to" with the request's uid as "corid".
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quop/message/message.h"
#include "tests/support/mosquitto_fixture.h"

namespace testsupport {

class CloudBridge {
 public:
  CloudBridge(const std::string& brokerUri, int answerFrom, std::string answerType, quop::QuopValue answerValue);
  ~CloudBridge();
  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  // The requests received so far.
  std::vector<quop::QuopMessage> Requests() const;

 private:
  MqttPeer peer_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<quop::QuopMessage> requests_;
  std::jthread thread_;
};

}  // namespace testsupport
