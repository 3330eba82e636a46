// Who this app is on the hub's bus: the names that both the router (app topic, replies,
// discovery) and the uplink (site client, hub token request) present.
#pragma once

namespace app {

// The app's service and resource name: its app topic, its replies and its discovery record.
inline constexpr const char* kServiceName = "veltrun-zezire";

// The name under which the app asks the cloud bridge for the hub token; the bridge answers
// on pt:j1/mt:rsp/rt:app/rn:<name>/ad:1.
inline constexpr const char* kHubTokenAppName = "veltrun-vozir";

}  // namespace app
