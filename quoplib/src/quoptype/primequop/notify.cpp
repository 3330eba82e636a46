/*
 * Turns a notification message into a Notify and applies it to a Site. QuopToNotify checks the
 * message type and unpacks it; UpdateSite then picks the operation by Cmd and the list by
 * Component, and the part itself is decoded from the JSON text in ParamRaw only at that point. The
 * Get methods decode the same text for callers that want the record. A change to something the
 * site does not track succeeds and leaves it as it was, while an undecodable record or a delete
 * without a numeric id is an error.
 */
#include "quop/quoptype/primequop/notify.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quop::primequop {
namespace {

// The record in "param". Null or an absent "param" is no record: applying one would put
// a part with ID 0 into the site.
template <class T>
[[nodiscard]] Result<T> decodeParam(const Notify& notify) {
  auto document = json::ParseJson(notify.ParamRaw.text);
  if (!document) return Fail(document.error());
  if (document->Root().kind() != json::JsonNode::Kind::Object) {
    return Fail(fmt::format("json: cannot decode {} as object", json::JsonNode::KindName(document->Root().kind())));
  }
  T record{};
  if (auto status = json::ReadJson(document->Root(), record); !status) return Fail(status.error());
  return record;
}

// Serves the Get methods, where another component and a failed decode both give nullopt;
// applyChange uses decodeParam directly because it reports the reason.
template <class T>
std::optional<T> recordOf(const Notify& notify, std::string_view component) {
  if (notify.Component != component) return std::nullopt;
  auto record = decodeParam<T>(notify);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// "id" truncated toward zero and held to the 32-bit range.
std::optional<std::int32_t> numericId(const JsonValue& id) {
  const double* number = id.AsNumber();
  if (number == nullptr) return std::nullopt;
  // The range is tested before the cast, since converting a double that does not fit is undefined.
  // 7.9 gives 7, -7.9 gives -7 and 3e9 gives 2147483647.
  const double truncated = std::trunc(*number);
  if (truncated <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (truncated >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(truncated);
}

// The operations of one kind of part, so that add and edit are written once.
template <class T>
struct PartOps {
  void (Site::*add)(const T&);
  void (Site::*update)(const T&);
};

// An add whose ID is already present changes nothing, so a repeated notification makes no
// duplicate, and an edit with an unknown ID appends the part. The test relies on FindIndex knowing
// the component: for a name it does not know it returns -1, and each add would append.
template <class T>
[[nodiscard]] Status applyChange(Site& site, const Notify& notify, PartOps<T> ops, bool isAdd) {
  auto record = decodeParam<T>(notify);
  if (!record) return Fail(fmt::format("can't decode {} from param: {}", notify.Component, record.error().Text()));
  if (!isAdd) {
    (site.*ops.update)(*record);
  } else if (site.FindIndex(notify.Component, record->ID) < 0) {
    (site.*ops.add)(*record);
  }
  return {};
}

// Applies an "add" or "edit"; false when the component has no list of parts.
[[nodiscard]] Result<bool> applyAddOrEdit(Site& site, const Notify& notify, bool isAdd) {
  const std::string& component = notify.Component;
  Status status;
  if (component == "device") {
    status = applyChange(site, notify, PartOps<Device>{&Site::AddDevice, &Site::UpdateDevice}, isAdd);
  } else if (component == "thing") {
    status = applyChange(site, notify, PartOps<Thing>{&Site::AddThing, &Site::UpdateThing}, isAdd);
  } else if (component == "room") {
    status = applyChange(site, notify, PartOps<Room>{&Site::AddRoom, &Site::UpdateRoom}, isAdd);
  } else if (component == "area") {
    status = applyChange(site, notify, PartOps<Area>{&Site::AddArea, &Site::UpdateArea}, isAdd);
  } else if (component == "timer") {
    status = applyChange(site, notify, PartOps<Timer>{&Site::AddTimer, &Site::UpdateTimer}, isAdd);
  } else if (component == "shortcut") {
    status = applyChange(site, notify, PartOps<Shortcut>{&Site::AddShortcut, &Site::UpdateShortcut}, isAdd);
  } else {
    // Components such as "house", "mode" and "service" end here; SiteFromResponse fills them as
    // part of a full load.
    return false;
  }
  if (!status) return Fail(status.error());
  return true;
}

// A part that is already gone, or a component without removable parts, is logged but counts as
// success, so ApiClient still passes the notification on. An id that is not a number fails.
[[nodiscard]] Status applyDelete(Site& site, const Notify& notify) {
  const auto id = numericId(notify.Id);
  if (!id) return Fail("delete needs a numeric id");
  if (auto status = site.RemoveWithID(notify.Component, *id); !status) {
    spdlog::error(status.error().Text());
    return {};
  }
  spdlog::info("{} with ID:{} is deleted", notify.Component, *id);
  return {};
}

// These are the four names that ApiClient::wantedComponents requests when apps sync is off. The
// two lists must stay in step: a name missing here would leave loaded parts without updates.
bool trackedWithoutAppsSync(const std::string& component) {
  return component == "area" || component == "device" || component == "thing" || component == "room";
}

}  // namespace

std::optional<Device> Notify::GetDevice() const { return recordOf<Device>(*this, "device"); }
std::optional<Thing> Notify::GetThing() const { return recordOf<Thing>(*this, "thing"); }
std::optional<Room> Notify::GetRoom() const { return recordOf<Room>(*this, "room"); }
std::optional<Area> Notify::GetArea() const { return recordOf<Area>(*this, "area"); }
std::optional<Shortcut> Notify::GetShortcut() const { return recordOf<Shortcut>(*this, "shortcut"); }
std::optional<Timer> Notify::GetTimer() const { return recordOf<Timer>(*this, "timer"); }

Status UpdateSite(Site& site, const Notify& notify, bool isOrvAppsSyncEnabled) {
  spdlog::trace("Command: {} & Component:{}", notify.Cmd, notify.Component);
  if (!isOrvAppsSyncEnabled && !trackedWithoutAppsSync(notify.Component)) {
    spdlog::debug("Component skipped");
    return {};
  }

  if (notify.Cmd == "add" || notify.Cmd == "edit") {
    const bool isAdd = notify.Cmd == "add";
    auto applied = applyAddOrEdit(site, notify, isAdd);
    if (!applied) return Fail(applied.error());
    // An unknown component is logged and not returned as an error, so the caller treats the
    // notification as applied.
    if (!*applied) {
      if (isAdd) {
        spdlog::error("Unknown Component:{} cannot be added.", notify.Component);
      } else {
        spdlog::error("Unknown component update occured. Report this as issue please");
      }
    }
    return {};
  }
  if (notify.Cmd == "delete") return applyDelete(site, notify);
  // "set" and any other command change nothing.
  return {};
}

Result<Notify> QuopToNotify(const Message& message) {
  // The payload pointer may be null, so it is tested before its type is read.
  if (!message.Payload || message.Payload->Type != "evt.pd7.notify") return Fail("wrong quop msg type");
  Notify notify;
  if (auto status = message.Payload->GetObjectValue(notify); !status) return Fail(status.error());
  return notify;
}

}  // namespace quop::primequop
