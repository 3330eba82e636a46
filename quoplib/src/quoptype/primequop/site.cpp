/*
 * Finds, adds, replaces and removes parts in the lists of a Site. Methods that take a component
 * name go through visitList, the one place here that maps names to lists, and then search by ID
 * with indexOf. Nothing here locks; ApiClient::UpdateSite holds its cache mutex around the changes
 * it makes.
 */
#include "quop/quoptype/primequop/site.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

namespace quop::primequop {
namespace {

// Calls `visit(list, label)` with the list that `component` names and the label of its
// not-found text; false for a name without a list of parts with IDs.
template <class SiteT, class Visit>
bool visitList(SiteT& site, std::string_view component, Visit&& visit) {
  if (component == "device") {
    visit(site.Devices, "Device");
  } else if (component == "thing") {
    visit(site.Things, "Thing");
  } else if (component == "room") {
    visit(site.Rooms, "Room");
  } else if (component == "area") {
    visit(site.Areas, "Area");
  } else if (component == "shortcut") {
    visit(site.Shortcuts, "Shortcut");
  } else if (component == "timer") {
    visit(site.Timers, "Timer");
  } else {
    return false;
  }
  return true;
}

// A linear search that stops at the first match, so where an ID occurs twice, replacing and
// removing touch only the first.
template <class T>
int indexOf(const std::vector<T>& list, std::int32_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
void replaceOrAppend(std::vector<T>& list, const T& part) {
  if (const int index = indexOf(list, part.ID); index >= 0) {
    list[static_cast<std::size_t>(index)] = part;
  } else {
    list.push_back(part);
  }
}

}  // namespace

// -1 stands both for an ID that is not in the list and for a component without a list; only the
// second is logged.
int Site::FindIndex(std::string_view component, std::int32_t id) const {
  int index = -1;
  if (!visitList(*this, component, [&](const auto& list, std::string_view) { index = indexOf(list, id); })) {
    spdlog::error("Component does not support find index.");
  }
  return index;
}

Status Site::RemoveWithID(std::string_view component, std::int32_t id) {
  Status result;
  const bool known = visitList(*this, component, [&](auto& list, std::string_view label) {
    const int index = indexOf(list, id);
    if (index < 0) {
      result = Fail(fmt::format("RemoveWithID: {} ID:{} not found", label, id));
      return;
    }
    // The last part fills the gap, so nothing is shifted but the order changes: removing 5 from 3,
    // 5, 8, 9 leaves 3, 9, 8. The test avoids moving the last part onto itself.
    if (static_cast<std::size_t>(index) + 1 != list.size()) list[static_cast<std::size_t>(index)] = std::move(list.back());
    list.pop_back();
  });
  if (!known) return Fail(fmt::format("RemoveWithID: {} does not support removal", component));
  return result;
}

// The Add methods do not look for an existing ID; applyChange asks FindIndex before it calls them.
void Site::AddDevice(const Device& device) { Devices.push_back(device); }
void Site::AddThing(const Thing& thing) { Things.push_back(thing); }
void Site::AddRoom(const Room& room) { Rooms.push_back(room); }
void Site::AddArea(const Area& area) { Areas.push_back(area); }
void Site::AddShortcut(const Shortcut& shortcut) { Shortcuts.push_back(shortcut); }
void Site::AddTimer(const Timer& timer) { Timers.push_back(timer); }

// The stored part is replaced whole and not merged, so a field left out of the new record does not
// keep its old value.
void Site::UpdateDevice(const Device& device) { replaceOrAppend(Devices, device); }
void Site::UpdateThing(const Thing& thing) { replaceOrAppend(Things, thing); }
void Site::UpdateRoom(const Room& room) { replaceOrAppend(Rooms, room); }
void Site::UpdateArea(const Area& area) { replaceOrAppend(Areas, area); }
void Site::UpdateShortcut(const Shortcut& shortcut) { replaceOrAppend(Shortcuts, shortcut); }
void Site::UpdateTimer(const Timer& timer) { replaceOrAppend(Timers, timer); }

}  // namespace quop::primequop
