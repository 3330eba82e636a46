#include "tests/support/cloud_bridge.h"

#include <chrono>

namespace testsupport {

namespace {
constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
}

CloudBridge::CloudBridge(const std::string& brokerUri, int answerFrom, std::string answerType,
                         quop::QuopValue answerValue)
    : peer_(brokerUri, "cloud-bridge") {
  if (!peer_.Subscribe(kRequestTopic)) throw std::runtime_error("cloud bridge cannot subscribe");
  thread_ = std::jthread([this, answerFrom, type = std::move(answerType),
                          value = std::move(answerValue)](std::stop_token stop) {
    std::size_t seen = 0;
    while (!stop.stop_requested()) {
      const auto got = peer_.WaitForMessages(kRequestTopic, seen + 1, std::chrono::milliseconds(100));
      for (; seen < got.size(); ++seen) {
        auto request = quop::NewMessageFromBytes(got[seen].payload).message;
        if (!request) continue;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        if (static_cast<int>(seen) + 1 < answerFrom) continue;
        auto answer = quop::NewMessage(type, "clbridge", "string", value, std::nullopt, std::nullopt, request.get());
        if (auto json = answer->SerializeToJson()) peer_.Publish(request->ResponseToTopic, *json);
      }
    }
  });
}

CloudBridge::~CloudBridge() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<quop::QuopMessage> CloudBridge::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace testsupport
