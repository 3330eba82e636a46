/*
 * Keeps the application's app, config, auth and connection states and tells named listeners about
 * changes. A setter stores the new value and queues an event for each listener under one hold of
 * busMutex_, so listeners get events in the order the states changed. Sending never waits, so a
 * slow listener loses events instead of holding up the setters. The wait methods register a
 * temporary listener and make up for lost events by reading the stored state again.
 */
#include "quop/edgeapp/lifecycle.h"

#include <spdlog/spdlog.h>

#include <cstring>

#include "quop/utils/drop_count.h"

namespace quop::edgeapp {
namespace {

// Small is enough, because a waiter rereads the state after an event. If five events fill the
// queue and the wanted sixth is dropped, taking out the first already finds the wanted value,
// provided it still holds.
constexpr std::size_t kWaiterCapacity = 5;

}  // namespace

std::shared_ptr<Lifecycle> NewAppLifecycle() { return std::make_shared<Lifecycle>(); }

Lifecycle::Lifecycle()
    : appState_("STARTING"), connectionState_("NA"), authState_("NA"), configState_("NOT_CONFIGURED") {}

void Lifecycle::SetAppState(const State& state, std::optional<StateParams> params) {
  std::lock_guard lock(busMutex_);
  // Setting the same state twice makes the previous state equal to the current one, as the old
  // value is saved without a comparison.
  previousAppState_ = appState_;
  appState_ = state;
  spdlog::debug("<sysEvt> New APP state = {}", state);
  announce(kAppStateKind, state, params);
}

void Lifecycle::SetConfigState(const State& state) {
  std::lock_guard lock(busMutex_);
  configState_ = state;
  spdlog::debug("<sysEvt> New CONFIG state = {}", state);
  announce(kConfigStateKind, state, std::nullopt);
}

void Lifecycle::SetAuthState(const State& state) {
  std::lock_guard lock(busMutex_);
  authState_ = state;
  spdlog::debug("<sysEvt> New AUTH state = {}", state);
  announce(kAuthStateKind, state, std::nullopt);
}

void Lifecycle::SetConnectionState(const State& state) {
  std::lock_guard lock(busMutex_);
  connectionState_ = state;
  spdlog::debug("<sysEvt> New CONNECTION state = {}", state);
  announce(kConnectionStateKind, state, std::nullopt);
}

// The caller holds busMutex_, which guards both the listener map and the order of events. Params
// go out with app state events only.
void Lifecycle::announce(const char* kind, const State& state, const std::optional<StateParams>& params) {
  const bool isApp = std::strcmp(kind, kAppStateKind) == 0;
  for (const auto& [name, queue] : systemEventBus_) {
    SystemEvent event{kind, "", state, "sys", isApp ? params : std::nullopt};
    // A blocking send here would keep busMutex_ held and stall every getter and setter until the
    // listener caught up.
    if (queue->try_send(std::move(event))) continue;
    CountDroppedMessages();
    if (isApp) {
      spdlog::warn("<sysEvt> State listener {} is busy , event dropped", name);
    } else if (std::strcmp(kind, kConfigStateKind) == 0) {
      spdlog::debug("<sysEvt> Config state listener {} is busy , event dropped", name);
    } else if (std::strcmp(kind, kAuthStateKind) == 0) {
      spdlog::debug("<sysEvt> Auth state listener {} is busy , event dropped", name);
    } else {
      spdlog::debug("<sysEvt> Connection state listener {} is busy , event dropped", name);
    }
  }
}

State Lifecycle::AppState() const {
  std::lock_guard lock(busMutex_);
  return appState_;
}

State Lifecycle::PreviousAppState() const {
  std::lock_guard lock(busMutex_);
  return previousAppState_;
}

State Lifecycle::ConfigState() const {
  std::lock_guard lock(busMutex_);
  return configState_;
}

State Lifecycle::AuthState() const {
  std::lock_guard lock(busMutex_);
  return authState_;
}

State Lifecycle::ConnectionState() const {
  std::lock_guard lock(busMutex_);
  return connectionState_;
}

std::string Lifecycle::LastError() const {
  std::lock_guard lock(busMutex_);
  return lastError_;
}

// One hold of the lock gives four values from the same moment; calling the single getters in turn
// could straddle a change.
AppStates Lifecycle::GetAllStates() const {
  std::lock_guard lock(busMutex_);
  return AppStates{appState_, connectionState_, configState_, authState_, "", ""};
}

// A second call with the same name replaces the first queue, which then gets no further events.
// The current state is not queued, so a new listener hears of later changes only.
SystemEventChannel Lifecycle::Subscribe(const std::string& listenerName, std::size_t capacity) {
  auto queue = std::make_shared<Channel<SystemEvent>>(capacity);
  std::lock_guard lock(busMutex_);
  systemEventBus_[listenerName] = queue;
  return queue;
}

void Lifecycle::Unsubscribe(const std::string& listenerName) {
  // Drops only the bus's reference: the queue is not closed, and a listener that still holds it
  // can read what is left.
  std::lock_guard lock(busMutex_);
  systemEventBus_.erase(listenerName);
}

bool Lifecycle::HasListener(const std::string& listenerName) const {
  std::lock_guard lock(busMutex_);
  return systemEventBus_.contains(listenerName);
}

// The caller holds busMutex_ and must be done with the pointer before releasing it, as it points
// at the member itself. An unknown kind gives nullptr, which the waits treat as not reached.
const State* Lifecycle::stateOfKind(const std::string& kind) const {
  if (kind == kAppStateKind) return &appState_;
  if (kind == kConfigStateKind) return &configState_;
  if (kind == kAuthStateKind) return &authState_;
  if (kind == kConnectionStateKind) return &connectionState_;
  return nullptr;
}

// Returns without a result when the state is reached or the queue is closed, so a caller that must
// tell these apart has to read the state afterwards.
void Lifecycle::WaitForState(const std::string& listenerName, const std::string& stateKind,
                             const State& wantedState) {
  waitForState(listenerName, stateKind, wantedState, std::nullopt);
}

bool Lifecycle::WaitForStateFor(const std::string& listenerName, const std::string& stateKind,
                                const State& wantedState, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so unrelated events that wake the wait do not extend it.
  return waitForState(listenerName, stateKind, wantedState, std::chrono::steady_clock::now() + timeout);
}

bool Lifecycle::waitForState(const std::string& listenerName, const std::string& stateKind,
                             const State& wantedState, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // AppState() takes busMutex_ itself, so this call has to stay outside the locked blocks below.
  spdlog::debug("<sysEvt> Waiting for state = {} , current state = {}", wantedState, AppState());

  SystemEventChannel queue;
  {
    // Checking and registering under one hold of the lock: no change in between is missed.
    std::lock_guard lock(busMutex_);
    const State* current = stateOfKind(stateKind);
    if (current != nullptr && *current == wantedState) return true;
    queue = std::make_shared<Channel<SystemEvent>>(kWaiterCapacity);
    // This takes over the name from any listener already registered under it, so a waiter needs a
    // name of its own.
    systemEventBus_[listenerName] = queue;
  }

  bool reached = false;
  for (;;) {
    std::optional<SystemEvent> event;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      // With a timeout of zero the result is true only if the check before registration already
      // matched.
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      event = queue->receive_for(left);
    } else {
      event = queue->receive();
    }
    if (!event) {
      // With a deadline, an empty result means time ran out or the queue closed, and both end the
      // wait. Without one, only a closed queue does.
      if (deadline || queue->closed()) break;
      continue;
    }
    // A matching event counts even if the state has moved on since, so true means the state was
    // reached, not that it still holds.
    if (event->Type == stateKind && event->State == wantedState) {
      reached = true;
      break;
    }
    // The wanted event may have been dropped while the queue was full: the current value
    // is checked again after every event, so a burst can delay the wait but not fool it.
    std::lock_guard lock(busMutex_);
    if (const State* current = stateOfKind(stateKind); current != nullptr && *current == wantedState) {
      reached = true;
      break;
    }
  }

  // Remove the entry only while it is still this waiter's: a listener that has replaced
  // it under the same name stays registered.
  std::lock_guard lock(busMutex_);
  if (auto it = systemEventBus_.find(listenerName); it != systemEventBus_.end() && it->second == queue) {
    systemEventBus_.erase(it);
  }
  return reached;
}

}  // namespace quop::edgeapp
