#include "tests/support/core_service.h"

#include <chrono>
#include <stdexcept>

#include "quop/json/record.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:orvello/ad:1";

// The value of an answer as the core service writes it; "param" is passed as JSON text.
struct Answer {
  std::string Cmd = "get";
  quop::json::JsonValue Errors;
  quop::json::RawJson Param;
  bool Success = true;

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"cmd", &Answer::Cmd}, Field{"errors", &Answer::Errors}, Field{"param", &Answer::Param},
                      Field{"success", &Answer::Success}};
  }
};

}  // namespace

CoreService::CoreService(const std::string& uri) : peer_(uri, "core-service") {
  if (!peer_.Subscribe(kRequestTopic)) throw std::runtime_error("core service cannot subscribe");
  task_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void CoreService::AnswerWith(std::string param, std::string type, bool success) {
  std::lock_guard lock(mutex_);
  param_ = std::move(param);
  type_ = std::move(type);
  success_ = success;
  silent_ = false;
}

void CoreService::BeSilent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}

void CoreService::IgnoreNext(int count) {
  std::lock_guard lock(mutex_);
  ignore_ = count;
}

std::vector<std::shared_ptr<quop::QuopMessage>> CoreService::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool CoreService::WaitForRequests(std::size_t count) const {
  return WaitUntil([&] { return Requests().size() >= count; }, 10s);
}

bool CoreService::Notify(const std::string& value, const std::string& type, const std::string& topic) {
  auto message = quop::NewMessage(type, "orvello", "object", quop::json::RawJson{value}, std::nullopt, std::nullopt,
                                  nullptr);
  return peer_.Publish(topic, message->SerializeToJson().value());
}

void CoreService::serve(const std::stop_token& stop) {
  std::size_t handled = 0;
  while (!stop.stop_requested()) {
    const auto seen = peer_.WaitForMessages(kRequestTopic, handled + 1, 20ms);
    for (; handled < seen.size(); ++handled) answer(seen[handled].payload);
  }
}

void CoreService::answer(const std::string& payload) {
  auto request = quop::NewMessageFromBytes(payload).message;
  if (!request) return;
  std::string type;
  Answer value;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (silent_) return;
    if (ignore_ > 0) {
      --ignore_;
      return;
    }
    type = type_;
    value.Param.text = param_;
    value.Success = success_;
  }
  auto response = quop::NewMessage(type, "orvello", "object", value, std::nullopt, std::nullopt, request.get());
  peer_.Publish(request->ResponseToTopic, response->SerializeToJson().value());
}

}  // namespace testsupport
