// Site: the structure of the home as the core service "orvello" keeps it (devices, things,
// rooms, areas and, for apps that track them, shortcuts, timers, modes, house state and
// services), with the JSON forms of its parts and the operations that find, add, replace
// and remove parts by component name and ID.
//
// A Site owns its parts by value and takes no lock: whoever shares one serialises its use.
// Keys of these records are lower camel case; TimerAction writes capitalised keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/quoptype/primequop/site_time.h"

namespace quop::primequop {

using json::Field;
using json::JsonValue;
using json::kOmitEmpty;

// A table of values of any JSON type, written in ascending byte order of its keys.
using AnyTable = std::map<std::string, JsonValue>;

// The address of a device in the message protocol.
struct Quop {
  std::string Adapter;
  std::string Address;
  std::string Group;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"adapter", &Quop::Adapter}, Field{"address", &Quop::Address},
                      Field{"group", &Quop::Group}};
  }
};

// How the hub's own apps show a part; written as {} when it holds neither field.
struct Client {
  std::optional<std::string> Name;
  std::optional<std::string> OpenStateType;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"name", &Client::Name, kOmitEmpty},
                      Field{"openStateType", &Client::OpenStateType, kOmitEmpty}};
  }
};

// One service of a device.
struct Service {
  std::string Addr;
  bool Enabled = false;
  std::optional<std::vector<std::string>> Interfaces;  // [] and null are kept apart
  AnyTable Props;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"addr", &Service::Addr, kOmitEmpty}, Field{"enabled", &Service::Enabled, kOmitEmpty},
                      Field{"intf", &Service::Interfaces}, Field{"props", &Service::Props}};
  }
};

struct Device {
  primequop::Quop Quop;
  primequop::Client Client;
  std::optional<std::string> Functionality;
  std::map<std::string, primequop::Service> Service;  // by service name
  std::int32_t ID = 0;
  bool Lrn = false;
  std::string Model;
  std::string ModelAlias;
  AnyTable Param;
  bool Problem = false;
  std::optional<std::int32_t> Room;  // ID of the room
  AnyTable Changes;
  std::optional<std::int32_t> ThingID;
  AnyTable Type;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"quop", &Device::Quop},
                      Field{"client", &Device::Client},
                      Field{"functionality", &Device::Functionality},
                      Field{"services", &Device::Service},
                      Field{"id", &Device::ID},
                      Field{"lrn", &Device::Lrn},
                      Field{"model", &Device::Model},
                      Field{"modelAlias", &Device::ModelAlias},
                      Field{"param", &Device::Param},
                      Field{"problem", &Device::Problem},
                      Field{"room", &Device::Room},
                      Field{"changes", &Device::Changes},
                      Field{"thing", &Device::ThingID},
                      Field{"type", &Device::Type}};
  }
};

// A group of devices that make one appliance.
struct Thing {
  std::int32_t ID = 0;
  std::string Address;
  std::string Name;
  std::vector<std::int32_t> Devices;  // device IDs
  std::map<std::string, std::string> Props;
  std::int32_t RoomID = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"id", &Thing::ID},
                      Field{"addr", &Thing::Address},
                      Field{"name", &Thing::Name},
                      Field{"devices", &Thing::Devices, kOmitEmpty},
                      Field{"props", &Thing::Props, kOmitEmpty},
                      Field{"room", &Thing::RoomID}};
  }
};

struct RoomHeating {
  double Desired = 0;
  double Target = 0;
  bool Thermostat = false;
  bool Actuator = false;
  std::string Power;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"desired", &RoomHeating::Desired}, Field{"target", &RoomHeating::Target},
                      Field{"thermostat", &RoomHeating::Thermostat}, Field{"actuator", &RoomHeating::Actuator},
                      Field{"power", &RoomHeating::Power}};
  }
};

struct RoomParams {
  RoomHeating Heating;
  JsonValue Lighting;
  JsonValue Security;
  std::optional<std::vector<std::string>> Sensors;  // [] and null are kept apart
  JsonValue Shading;
  JsonValue Triggers;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"heating", &RoomParams::Heating},   Field{"lighting", &RoomParams::Lighting},
                      Field{"security", &RoomParams::Security}, Field{"sensors", &RoomParams::Sensors},
                      Field{"shading", &RoomParams::Shading},   Field{"triggers", &RoomParams::Triggers}};
  }
};

struct Room {
  std::string Alias;
  std::int32_t ID = 0;
  RoomParams Param;
  primequop::Client Client;
  std::optional<std::string> Type;
  std::optional<std::int32_t> Area;  // ID of the area
  bool Outside = false;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"alias", &Room::Alias}, Field{"id", &Room::ID},     Field{"param", &Room::Param},
                      Field{"client", &Room::Client}, Field{"type", &Room::Type}, Field{"area", &Room::Area},
                      Field{"outside", &Room::Outside}};
  }
};

struct AreaProps {
  std::string HNumber;
  std::string TransNr;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"hNumber", &AreaProps::HNumber}, Field{"transNr", &AreaProps::TransNr}};
  }
};

struct Area {
  std::int32_t ID = 0;
  std::string Name;
  std::string Type;
  AreaProps Props;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"id", &Area::ID}, Field{"name", &Area::Name}, Field{"type", &Area::Type},
                      Field{"props", &Area::Props}};
  }
};

struct House {
  JsonValue Learning;
  std::string Mode;
  SiteTime Time;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"learning", &House::Learning}, Field{"mode", &House::Mode}, Field{"time", &House::Time}};
  }
};

struct HubMode {
  std::string Current;
  std::string Previous;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"current", &HubMode::Current}, Field{"prev", &HubMode::Previous}};
  }
};

struct Hub {
  HubMode Mode;

  static constexpr auto JsonFields() { return std::tuple{Field{"mode", &Hub::Mode}}; }
};

using ActionDevice = AnyTable;
using ActionRoom = AnyTable;

struct ModeAction {
  ActionDevice Device;
  ActionRoom Room;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"device", &ModeAction::Device}, Field{"room", &ModeAction::Room}};
  }
};

struct Mode {
  std::string Id;
  ModeAction Action;

  static constexpr auto JsonFields() { return std::tuple{Field{"id", &Mode::Id}, Field{"action", &Mode::Action}}; }
};

// Actions by device and by room ID; in JSON the IDs are the keys, as decimal text.
struct ShortcutAction {
  std::map<std::int32_t, ActionDevice> Device;
  std::map<std::int32_t, ActionRoom> Room;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"device", &ShortcutAction::Device}, Field{"room", &ShortcutAction::Room}};
  }
};

struct Shortcut {
  std::int32_t ID = 0;
  primequop::Client Client;
  ShortcutAction Action;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"id", &Shortcut::ID}, Field{"client", &Shortcut::Client},
                      Field{"action", &Shortcut::Action}};
  }
};

// The fields of a timer's action, written under capitalised keys.
struct TimerAction {
  std::string Type;
  std::int32_t Shortcut = 0;
  std::string Mode;
  ShortcutAction Action;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"Type", &TimerAction::Type}, Field{"Shortcut", &TimerAction::Shortcut},
                      Field{"Mode", &TimerAction::Mode}, Field{"Action", &TimerAction::Action}};
  }
};

struct Timer {
  TimerAction Action;
  primequop::Client Client;
  bool Enabled = false;
  AnyTable Time;
  std::int32_t ID = 0;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"Action", &Timer::Action}, Field{"client", &Timer::Client},
                      Field{"enabled", &Timer::Enabled}, Field{"time", &Timer::Time}, Field{"id", &Timer::ID}};
  }
};

// The services of the home that the core service reports.
struct OrvServices {
  AnyTable FireAlarm;

  static constexpr auto JsonFields() { return std::tuple{Field{"fireAlarm", &OrvServices::FireAlarm}}; }
};

struct Site {
  std::int32_t ID = 0;
  std::vector<Device> Devices;
  std::vector<Thing> Things;
  std::vector<Room> Rooms;
  std::optional<primequop::House> House;
  std::optional<primequop::Hub> Hub;
  std::vector<Area> Areas;
  std::vector<Shortcut> Shortcuts;
  OrvServices Services;
  std::vector<Mode> Modes;
  std::vector<Timer> Timers;
  bool Problem = false;

  static constexpr auto JsonFields() {
    return std::tuple{Field{"id", &Site::ID, kOmitEmpty},
                      Field{"device", &Site::Devices, kOmitEmpty},
                      Field{"thing", &Site::Things, kOmitEmpty},
                      Field{"room", &Site::Rooms, kOmitEmpty},
                      Field{"house", &Site::House, kOmitEmpty},
                      Field{"hub", &Site::Hub, kOmitEmpty},
                      Field{"area", &Site::Areas, kOmitEmpty},
                      Field{"shortcut", &Site::Shortcuts, kOmitEmpty},
                      Field{"service", &Site::Services},
                      Field{"mode", &Site::Modes, kOmitEmpty},
                      Field{"timer", &Site::Timers, kOmitEmpty},
                      Field{"problem", &Site::Problem, kOmitEmpty}};
  }

  // Position of the first part with `id` in the list of `component` ("device", "thing",
  // "room", "area", "shortcut", "timer"), or -1. Another component name is logged at
  // error level and answers -1.
  int FindIndex(std::string_view component, std::int32_t id) const;

  // Removes the first part with `id` by moving the last part of its list into its place.
  // Errors: "RemoveWithID: <component> does not support removal" for a name without
  // IDs, "RemoveWithID: Device ID:<id> not found" (Thing, Room, ...) for a missing ID.
  [[nodiscard]] Status RemoveWithID(std::string_view component, std::int32_t id);

  // Append a copy of the part, whether or not its ID is already present.
  void AddDevice(const Device& device);
  void AddThing(const Thing& thing);
  void AddRoom(const Room& room);
  void AddArea(const Area& area);
  void AddShortcut(const Shortcut& shortcut);
  void AddTimer(const Timer& timer);

  // Replace the whole first part with the same ID, or append the part when there is none.
  void UpdateDevice(const Device& device);
  void UpdateThing(const Thing& thing);
  void UpdateRoom(const Room& room);
  void UpdateArea(const Area& area);
  void UpdateShortcut(const Shortcut& shortcut);
  void UpdateTimer(const Timer& timer);
};

}  // namespace quop::primequop
