// SystemCheck: is the hub on a network, can it reach the internet, and waiting until it can.
//
// The network test looks at the host's interfaces: one that is up and broadcast, is not
// a loopback, tap0 or bridge interface, and has an address counts. The internet test adds
// a name lookup of one host name that stands for internet access; the application uses
// the host of the endpoint it posts to.
//
// Everything runs on the caller's thread; WaitForInternet blocks it for the whole wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quop/errors.h"

namespace quop::edgeapp {

// Interface flags, as far as the network test cares about them.
enum NetFlag : std::uint32_t {
  kFlagUp = 1U << 0,
  kFlagBroadcast = 1U << 1,
  kFlagLoopback = 1U << 2,
  kFlagPointToPoint = 1U << 3,
  kFlagMulticast = 1U << 4,
};

// One network interface: its name, flags and addresses in CIDR form ("192.168.1.20/24",
// "fe80::1/64"). A non-empty AddressError means its addresses could not be listed.
struct NetInterface {
  std::string Name;
  std::uint32_t Flags = 0;
  std::vector<std::string> Addresses;
  std::string AddressError;
};

// "up|broadcast|multicast" and so on, in that fixed order; "0" when no flag is set.
std::string FlagsText(std::uint32_t flags);

// Whether any of `interfaces` qualifies, checked in the given order (trace-logged).
bool HasUsableInterface(const std::vector<NetInterface>& interfaces);

// The host's interfaces from getifaddrs, in the system's order, with their IPv4 and IPv6
// addresses. Fails with the system's error text.
[[nodiscard]] Result<std::vector<NetInterface>> ListInterfaces();

// The host part of a URL ("https://user@api.example.net:8443/x" -> "api.example.net",
// "http://[::1]:80/" -> "::1"); empty when the URL names no host.
std::string HostFromUrl(std::string_view url);

// The name looked up when the configured endpoint gives no host.
inline constexpr std::string_view kDefaultInternetHost = "pool.ntp.org";

// HostFromUrl(url), or kDefaultInternetHost when the URL has no host.
std::string InternetHostForUrl(std::string_view url);

class SystemCheck {
 public:
  using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

  static constexpr std::chrono::milliseconds kDefaultPause{5000};

  // `host` stands for internet access (empty: the interface check alone decides, nothing
  // outside is probed); `pause` is the wait between two checks of
  // WaitForInternet; `lister` reads the interfaces (getifaddrs unless replaced).
  explicit SystemCheck(std::string host, std::chrono::milliseconds pause = kDefaultPause,
                       InterfaceLister lister = ListInterfaces);

  bool IsNetworkAvailable() const;
  // The network is available and the host name resolves.
  bool IsInternetAvailable() const;
  // Returns as soon as the internet is available; fails with "timeout" (TimedOut) once
  // the checks and pauses together took longer than `limit`, or with "stopped" (Stopped)
  // when `stop` is requested during a pause. A limit of 0 waits without end.
  [[nodiscard]] Status WaitForInternet(std::chrono::milliseconds limit, std::stop_token stop = {}) const;

  const std::string& Host() const noexcept { return host_; }

 private:
  std::string host_;
  std::chrono::milliseconds pause_;
  InterfaceLister lister_;
};

}  // namespace quop::edgeapp
