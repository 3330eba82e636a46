// CoreService: plays the hub's core service on a test broker. It records every
// "cmd.pd7.request" on pt:j1/mt:cmd/rt:app/rn:orvello/ad:1 and, unless silent (its state
// at start), answers it on the request's "resp_to" with the request's uid as "corid";
// it also publishes change notifications.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quop/message/message.h"
#include "tests/support/mosquitto_fixture.h"

namespace testsupport {

class CoreService {
 public:
  explicit CoreService(const std::string& uri);
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // Answers every later request with this "param" (JSON text), type and "success".
  void AnswerWith(std::string param, std::string type = "evt.pd7.response", bool success = true);
  void BeSilent();
  // The next `count` requests go unanswered.
  void IgnoreNext(int count);

  std::vector<std::shared_ptr<quop::QuopMessage>> Requests() const;
  // Waits up to 10 s until `count` requests arrived.
  bool WaitForRequests(std::size_t count) const;

  // Publishes a notification whose value is `value` (JSON text) on the notification topic
  // unless another is given.
  bool Notify(const std::string& value, const std::string& type = "evt.pd7.notify",
              const std::string& topic = "pt:j1/mt:evt/rt:app/rn:orvello/ad:1");

 private:
  void serve(const std::stop_token& stop);
  void answer(const std::string& payload);

  MqttPeer peer_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::shared_ptr<quop::QuopMessage>> requests_;
  std::string param_ = "null";
  std::string type_ = "evt.pd7.response";
  bool success_ = true;
  bool silent_ = true;
  int ignore_ = 0;
  std::jthread task_;  // last: stopped before the peer goes
};

}  // namespace testsupport
