// The records of the core service's request/response protocol ("cmd.pd7.request",
// "evt.pd7.response") and how an answer becomes a Site.
//
// Pure functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/message/message.h"
#include "quop/quoptype/primequop/site.h"

namespace quop::primequop {

struct RequestParam {
  std::int32_t Id = 0;
  std::vector<std::string> Components;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"id", &RequestParam::Id, kOmitEmpty},
                      Field{"components", &RequestParam::Components, kOmitEmpty}};
  }
};

// The value of a "cmd.pd7.request" message.
struct Request {
  std::string Cmd;
  JsonValue Component;
  std::optional<RequestParam> Param;
  JsonValue RequestID;
  JsonValue Id;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"cmd", &Request::Cmd}, Field{"component", &Request::Component},
                      Field{"param", &Request::Param, kOmitEmpty}, Field{"requestId", &Request::RequestID, kOmitEmpty},
                      Field{"id", &Request::Id, kOmitEmpty}};
  }
};

// The value of an "evt.pd7.response" message. The members of "param" are kept as raw
// JSON text, one per component, and decoded on demand by the accessors.
struct Response {
  JsonValue Errors;
  std::string Cmd;
  std::map<std::string, json::RawJson> ParamRaw;
  JsonValue RequestID;  // an incoming "requestId" fills it too
  bool Success = false;
  JsonValue Id;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"errors", &Response::Errors}, Field{"cmd", &Response::Cmd},
                      Field{"param", &Response::ParamRaw}, Field{"RequestID", &Response::RequestID},
                      Field{"success", &Response::Success}, Field{"id", &Response::Id, kOmitEmpty}};
  }

  // Each accessor decodes one member of "param". A member that is absent or does not
  // decode as a whole gives an empty list (no house, services with an empty table).
  std::vector<Device> GetDevices() const;
  std::vector<Thing> GetThings() const;
  std::vector<Room> GetRooms() const;
  std::vector<Area> GetAreas() const;
  std::optional<primequop::House> GetHouse() const;
  std::vector<Shortcut> GetShortcuts() const;
  std::vector<Mode> GetModes() const;
  std::vector<Timer> GetTimers() const;
  OrvServices GetOrvServices() const;
};

// A new Site from every member of the answer that decodes; ID 0, no hub, no problem.
Site SiteFromResponse(const Response& response);

// The Response in an "evt.pd7.response" message. Errors: "wrong quop msg type" for
// another type; the decoder's error for a value that is not an object response.
[[nodiscard]] Result<Response> QuopToResponse(const QuopMessage& message);

}  // namespace quop::primequop
