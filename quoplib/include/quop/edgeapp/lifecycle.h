// Lifecycle: the app's four state values (application, connection, configuration,
// authentication), the system event bus that announces every change to registered
// listeners, and waiting for a state.
//
// One Lifecycle exists per process, shared as std::shared_ptr by start-up and the router.
// Every operation may be called from any thread; busMutex_ guards the whole object. Setters
// never block: a listener whose queue is full loses that event (logged) and nobody else
// is affected. Values and transitions are not restricted: any text may be set at any time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quop/channel.h"
#include "quop/edgeapp/app_states.h"

namespace quop::edgeapp {

using State = std::string;
using StateParams = std::map<std::string, std::string>;

// Kinds of state, the Type of a SystemEvent.
inline constexpr const char* kAppStateKind = "STATE";
inline constexpr const char* kConfigStateKind = "CONFIG_STATE";
inline constexpr const char* kAuthStateKind = "AUTH_STATE";
inline constexpr const char* kConnectionStateKind = "CONNECTION_STATE";

struct SystemEvent {
  std::string Type;  // one of the kinds above
  std::string Name;
  edgeapp::State State;
  std::string Info;                   // always "sys"
  std::optional<StateParams> Params;  // application-state events only
};

// A listener's queue, shared between the bus and the listener.
using SystemEventChannel = std::shared_ptr<Channel<SystemEvent>>;

class Lifecycle {
 public:
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Store the value and announce it to every listener, also when it is unchanged.
  void SetAppState(const State& state, std::optional<StateParams> params = std::nullopt);
  void SetConfigState(const State& state);
  void SetAuthState(const State& state);
  void SetConnectionState(const State& state);

  State AppState() const;
  State PreviousAppState() const;  // the application state before the last SetAppState
  State ConfigState() const;
  State AuthState() const;
  State ConnectionState() const;
  std::string LastError() const;

  // The four states; the last-error members are left empty.
  AppStates GetAllStates() const;

  // Registers a new queue of `capacity` under `listenerName`, replacing (not closing) any
  // queue registered under that name, which then receives nothing more.
  SystemEventChannel Subscribe(const std::string& listenerName, std::size_t capacity);
  // Removes the entry; the queue is not closed. An unknown name is ignored.
  void Unsubscribe(const std::string& listenerName);
  bool HasListener(const std::string& listenerName) const;

  // Blocks until the state of kind `stateKind` ("STATE", "CONFIG_STATE", "AUTH_STATE",
  // "CONNECTION_STATE") equals `wantedState` (exact comparison). Returns at once when it
  // already does; otherwise listens under `listenerName` (capacity 5) until an event of
  // that kind with that value arrives, then unregisters. A wanted event dropped because
  // the listener's queue was full is missed, and the wait goes on for the next one.
  void WaitForState(const std::string& listenerName, const std::string& stateKind, const State& wantedState);

  // As WaitForState, but gives up after `timeout`; true when the state was reached.
  bool WaitForStateFor(const std::string& listenerName, const std::string& stateKind, const State& wantedState,
                       std::chrono::milliseconds timeout);

 private:
  // Sets the field of `kind` and offers the event to every listener; busMutex_ is held.
  void announce(const char* kind, const State& state, const std::optional<StateParams>& params);
  bool waitForState(const std::string& listenerName, const std::string& stateKind, const State& wantedState,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  // The current value of `kind`, or nullptr for an unknown kind; busMutex_ is held.
  const State* stateOfKind(const std::string& kind) const;

  mutable std::mutex busMutex_;  // guards every member below
  std::map<std::string, SystemEventChannel> systemEventBus_;
  State appState_;
  State previousAppState_;
  State connectionState_;
  State authState_;
  State configState_;
  std::string lastError_;
};

// A Lifecycle with application "STARTING", connection "NA", configuration
// "NOT_CONFIGURED", authentication "NA" and no listeners.
std::shared_ptr<Lifecycle> NewAppLifecycle();

}  // namespace quop::edgeapp
