// Change notifications of the core service ("evt.pd7.notify") and how one is applied to
// a Site.
//
// UpdateSite edits the Site it is given and takes no lock: the caller holds whatever
// guards that Site (the site client's cache lock) for the duration of the call.
#pragma once

#include <optional>
#include <string>

#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/message/message.h"
#include "quop/quoptype/primequop/site.h"

namespace quop::primequop {

// The value of an "evt.pd7.notify" message. "param" (the new or changed record) and
// "changes" are kept as raw JSON text.
struct Notify {
  JsonValue Errors;
  std::string Cmd;
  std::string Component;
  json::RawJson ParamRaw;
  json::RawJson ChangesRaw;
  bool Success = false;
  JsonValue Id;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"errors", &Notify::Errors},         Field{"cmd", &Notify::Cmd},
                      Field{"component", &Notify::Component},   Field{"param", &Notify::ParamRaw},
                      Field{"changes", &Notify::ChangesRaw},    Field{"success", &Notify::Success},
                      Field{"id", &Notify::Id, kOmitEmpty}};
  }

  // The record in "param" when "component" is exactly the accessor's component name
  // ("device", "thing", ...) and "param" holds that record as a JSON object; else nothing.
  std::optional<Device> GetDevice() const;
  std::optional<Thing> GetThing() const;
  std::optional<Room> GetRoom() const;
  std::optional<Area> GetArea() const;
  std::optional<Shortcut> GetShortcut() const;
  std::optional<Timer> GetTimer() const;
};

// What a subscriber of notifications wants: both texts must equal the notification's.
struct NotifyFilter {
  std::string Cmd;
  std::string Component;

  bool Matches(const Notify& notify) const { return notify.Cmd == Cmd && notify.Component == Component; }
};

// Applies one notification to `site`: "add" appends a part whose ID is not yet present,
// "edit" replaces or appends, "delete" removes the part with the ID in "id"; everything
// else is logged or ignored. Without apps sync only "area", "device", "thing" and "room"
// are acted on. Errors (the notification cannot be applied; `site` keeps what was done
// before): "can't decode <component> from param: <cause>" for an "add" or "edit" whose
// "param" is not the component's record, "delete needs a numeric id" for a "delete"
// whose "id" is absent or not a number.
[[nodiscard]] Status UpdateSite(Site& site, const Notify& notify, bool isOrvAppsSyncEnabled);

// The Notify in an "evt.pd7.notify" message. Errors: "wrong quop msg type" for another
// type (or no message); the decoder's error for a value that is not a notification.
[[nodiscard]] Result<Notify> QuopToNotify(const Message& message);

}  // namespace quop::primequop
