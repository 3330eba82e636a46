/*
 * Judges whether the machine has a working network and can look up an internet host, and can wait
 * until it does. ListInterfaces gathers the system's interfaces with their flags and addresses,
 * and HasUsableInterface applies the rules to such a list. SystemCheck takes its list from the
 * lister it was given, so the rules run on whatever that supplies. The internet check adds a name
 * lookup on top of the network check, and WaitForInternet repeats both with a pause in between.
 */
#include "quop/edgeapp/system_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quop::edgeapp {

namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 5> kFlagNames{{
    {kFlagUp, "up"},
    {kFlagBroadcast, "broadcast"},
    {kFlagLoopback, "loopback"},
    {kFlagPointToPoint, "pointtopoint"},
    {kFlagMulticast, "multicast"},
}};

// Translates the platform's bits into the library's own. Bits without a counterpart here are
// dropped.
std::uint32_t flagsFromSystem(unsigned int system) {
  std::uint32_t flags = 0;
  if ((system & IFF_UP) != 0U) flags |= kFlagUp;
  if ((system & IFF_BROADCAST) != 0U) flags |= kFlagBroadcast;
  if ((system & IFF_LOOPBACK) != 0U) flags |= kFlagLoopback;
  if ((system & IFF_POINTOPOINT) != 0U) flags |= kFlagPointToPoint;
  if ((system & IFF_MULTICAST) != 0U) flags |= kFlagMulticast;
  return flags;
}

// The address bytes of an IPv4 or IPv6 socket address read as `family`.
struct IpBytes {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

// The caller names the family instead of it being read from the address, so that cidrText can read
// a netmask as the family of the address it belongs to. Families other than IPv4 and IPv6 give
// nullopt.
std::optional<IpBytes> ipBytes(const sockaddr* address, int family) {
  IpBytes ip;
  ip.family = family;
  if (family == AF_INET) {
    sockaddr_in in{};
    // Copying into a local of the right type avoids reading through a cast pointer.
    std::memcpy(&in, address, sizeof in);
    ip.size = sizeof in.sin_addr;
    std::memcpy(ip.bytes.data(), &in.sin_addr, ip.size);
  } else if (family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    ip.size = sizeof in6.sin6_addr;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, ip.size);
  } else {
    return std::nullopt;
  }
  return ip;
}

[[nodiscard]] Result<std::string> ipText(const IpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(ip.family, ip.bytes.data(), text, sizeof text) == nullptr) return Fail(std::strerror(errno));
  return std::string(text);
}

// "address/prefix" of an IPv4 or IPv6 entry; the prefix is the full length without a mask.
[[nodiscard]] Result<std::string> cidrText(const IpBytes& ip, const sockaddr* netmask) {
  auto text = ipText(ip);
  if (!text) return text;
  int prefix = static_cast<int>(ip.size * 8);
  if (const auto mask = netmask != nullptr ? ipBytes(netmask, ip.family) : std::nullopt) {
    prefix = 0;
    for (std::size_t i = 0; i < mask->size; ++i) prefix += std::popcount(mask->bytes[i]);
  }
  return fmt::format("{}/{}", *text, prefix);
}

// The IP addresses that `host` resolves to; empty when the lookup fails.
std::vector<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the lookup from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  // Owns the list from here on, so it is freed on return while the loop walks it through plain
  // pointers.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const auto ip = ipBytes(entry->ai_addr, entry->ai_family);
    if (!ip) continue;
    if (auto text = ipText(*ip)) addresses.push_back(std::move(*text));
  }
  return addresses;
}

}  // namespace

// Names appear in table order, as in "up|broadcast|multicast", and no known flag gives "0".
// HasUsableInterface searches this text, so renaming an entry changes its verdict.
std::string FlagsText(std::uint32_t flags) {
  std::string text;
  for (const auto& [flag, name] : kFlagNames) {
    if ((flags & flag) == 0U) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text.empty() ? "0" : text;
}

bool HasUsableInterface(const std::vector<NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    const std::string flags = FlagsText(iface.Flags);
    spdlog::trace("Name {} , flags {} ", iface.Name, flags);
    // Names match anywhere, so "bridge100" is left out as well.
    if (iface.Name.find("tap0") != std::string::npos || iface.Name.find("bridge") != std::string::npos ||
        flags.find("loopback") != std::string::npos) {
      continue;
    }
    // Point-to-point links have no broadcast flag and never count.
    if (flags.find("up") == std::string::npos || flags.find("broadcast") == std::string::npos) continue;
    // One failed address rules out the whole interface, even if others were read.
    if (!iface.AddressError.empty()) {
      spdlog::trace("Address returned error :{}", iface.AddressError);
      continue;
    }
    for (const auto& address : iface.Addresses) {
      spdlog::trace("Checking address :{}", address);
      // One address is enough, link-local ones included; the length test only drops empty or very
      // short text.
      if (address.size() > 3) return true;
    }
  }
  return false;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

  // getifaddrs gives one entry per interface and address family; gather them by name in
  // the order the interfaces first appear.
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetInterface* iface = nullptr;
    for (auto& known : interfaces) {
      if (known.Name == entry->ifa_name) iface = &known;
    }
    if (iface == nullptr) {
      // The pointer is good for this round only, since a later emplace_back may move the elements.
      iface = &interfaces.emplace_back();
      iface->Name = entry->ifa_name;
    }
    iface->Flags = flagsFromSystem(entry->ifa_flags);
    // An entry without an address still registers the interface and its flags.
    if (entry->ifa_addr == nullptr) continue;
    const auto ip = ipBytes(entry->ifa_addr, entry->ifa_addr->sa_family);
    if (!ip) continue;  // link-layer entries carry no IP address
    // Good addresses are all kept, but only the first error of an interface is.
    auto text = cidrText(*ip, entry->ifa_netmask);
    if (text) {
      iface->Addresses.push_back(std::move(*text));
    } else if (iface->AddressError.empty()) {
      iface->AddressError = text.error().Text();
    }
  }
  return interfaces;
}

// Returns an empty string when there is no "://". After the scheme, "u:p@broker:8883/x" shrinks to
// "u:p@broker:8883", then "broker:8883", then "broker".
std::string HostFromUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path goes first, so that an '@' or ':' inside it can't be taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host holds colons itself, so the brackets mark its end: "[::1]:8883" gives "::1". A
  // missing bracket gives an empty string.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string InternetHostForUrl(std::string_view url) {
  std::string host = HostFromUrl(url);
  return host.empty() ? std::string(kDefaultInternetHost) : host;
}

SystemCheck::SystemCheck(std::string host, std::chrono::milliseconds pause, InterfaceLister lister)
    : host_(std::move(host)), pause_(pause), lister_(std::move(lister)) {}

bool SystemCheck::IsNetworkAvailable() const {
  auto interfaces = lister_();
  if (!interfaces) {
    spdlog::error("<sys-check> Interface check error:{}", interfaces.error().Text());
    return false;
  }
  return HasUsableInterface(*interfaces);
}

// Success means that the name resolved; no connection is made. With an empty host the interface
// check alone decides.
bool SystemCheck::IsInternetAvailable() const {
  if (!IsNetworkAvailable()) return false;
  if (host_.empty()) return true;
  const auto addresses = resolve(host_);
  if (addresses.empty()) return false;
  spdlog::trace("{} resolved to [{}]", host_, fmt::join(addresses, " "));
  return true;
}

// A limit of zero waits without end. The first check runs at once, and the limit is tested only
// after a pause, so the wait can overrun it: with a limit of 10 s, a pause of 3 s and instant
// checks, it times out at about 12 s.
Status SystemCheck::WaitForInternet(std::chrono::milliseconds limit, std::stop_token stop) const {
  using Clock = std::chrono::steady_clock;
  Clock::duration waited{0};
  std::mutex mutex;
  std::condition_variable_any never;
  while (true) {
    const auto cycleStart = Clock::now();
    if (IsInternetAvailable()) return {};
    {
      std::unique_lock lock(mutex);
      // Nothing notifies this condition and its predicate stays false, so it serves as a sleep
      // that a stop request cuts short. wait_for returns the predicate's value, hence the separate
      // test of the token.
      if (never.wait_for(lock, stop, pause_, [] { return false; }) || stop.stop_requested()) {
        return Fail("stopped", ErrorCode::Stopped);
      }
    }
    if (limit.count() != 0) {
      waited += Clock::now() - cycleStart;
      if (waited > limit) return Fail("timeout", ErrorCode::TimedOut);
    }
  }
}

}  // namespace quop::edgeapp
