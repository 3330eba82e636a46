/*
 * Decodes a response message into typed values and builds a Site from them. QuopToResponse unpacks
 * the message but leaves each member of "param" as JSON text; a Get method decodes its member anew
 * at each call, and SiteFromResponse calls them all. Because members are decoded one by one, a
 * malformed one does not spoil the rest.
 */
#include "quop/quoptype/primequop/response.h"

#include <spdlog/spdlog.h>

namespace quop::primequop {
namespace {

// The member `name` of "param" decoded as a T, or an empty T when it is absent or does
// not decode as a whole.
template <class T>
T decodeMember(const Response& response, const std::string& name) {
  const auto found = response.ParamRaw.find(name);
  if (found == response.ParamRaw.end()) return T{};
  T value{};
  if (auto status = json::DecodeJson(found->second.text, value); !status) {
    spdlog::debug("<PQ-API> Skipping undecodable member " + name + " of the response: " + status.error().Text());
    // Returns a fresh T and not value, which the failed decode may have partly filled.
    return T{};
  }
  return value;
}

}  // namespace

std::vector<Device> Response::GetDevices() const { return decodeMember<std::vector<Device>>(*this, "device"); }
std::vector<Thing> Response::GetThings() const { return decodeMember<std::vector<Thing>>(*this, "thing"); }
std::vector<Room> Response::GetRooms() const { return decodeMember<std::vector<Room>>(*this, "room"); }
std::vector<Area> Response::GetAreas() const { return decodeMember<std::vector<Area>>(*this, "area"); }
// An absent house and one that does not decode look the same to the caller: both give nullopt.
std::optional<House> Response::GetHouse() const { return decodeMember<std::optional<House>>(*this, "house"); }
std::vector<Shortcut> Response::GetShortcuts() const { return decodeMember<std::vector<Shortcut>>(*this, "shortcut"); }
std::vector<Mode> Response::GetModes() const { return decodeMember<std::vector<Mode>>(*this, "mode"); }
std::vector<Timer> Response::GetTimers() const { return decodeMember<std::vector<Timer>>(*this, "timer"); }
OrvServices Response::GetOrvServices() const { return decodeMember<OrvServices>(*this, "service"); }

// Has no way to report failure: a missing or undecodable member leaves its list empty, so a
// response with no usable member gives an empty Site.
Site SiteFromResponse(const Response& response) {
  Site site;
  site.Devices = response.GetDevices();
  site.Things = response.GetThings();
  site.Rooms = response.GetRooms();
  site.Areas = response.GetAreas();
  site.House = response.GetHouse();
  site.Shortcuts = response.GetShortcuts();
  site.Modes = response.GetModes();
  site.Timers = response.GetTimers();
  site.Services = response.GetOrvServices();
  return site;
}

Result<Response> QuopToResponse(const QuopMessage& message) {
  if (message.Type != "evt.pd7.response") return Fail("wrong quop msg type");
  Response response;
  if (auto status = message.GetObjectValue(response); !status) return Fail(status.error());
  return response;
}

}  // namespace quop::primequop
