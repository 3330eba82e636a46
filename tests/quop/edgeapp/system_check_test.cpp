#include "quop/edgeapp/system_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace quop::edgeapp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBroadcastUp = kFlagUp | kFlagBroadcast | kFlagMulticast;
const NetInterface kLoopback{"lo", kFlagUp | kFlagLoopback, {"127.0.0.1/8", "::1/128"}, ""};
const NetInterface kBrLan{"br-lan", kBroadcastUp, {"192.168.1.20/24"}, ""};

struct InterfaceCase {
  std::string name;
  std::vector<NetInterface> interfaces;
  bool available;
};
void PrintTo(const InterfaceCase& c, std::ostream* out) { *out << c.name; }

class NetworkDecision : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(NetworkDecision, CountsOnlyQualifyingInterfaces) {
  EXPECT_EQ(HasUsableInterface(GetParam().interfaces), GetParam().available);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkDecision,
    ::testing::Values(
        InterfaceCase{"BrLanBesideLoopback", {kLoopback, kBrLan}, true},
        InterfaceCase{"Bridge0", {{"bridge0", kBroadcastUp, {"192.168.1.20/24"}, ""}}, false},
        InterfaceCase{"Tap0", {{"tap0", kBroadcastUp, {"10.0.0.2/24"}, ""}}, false},
        InterfaceCase{"LoopbackOnly", {kLoopback}, false},
        InterfaceCase{"LoopbackEvenWithBroadcast", {{"lo", kBroadcastUp | kFlagLoopback, {"127.0.0.1/8"}, ""}}, false},
        InterfaceCase{"PointToPoint", {{"ppp0", kFlagUp | kFlagPointToPoint | kFlagMulticast, {"10.64.0.1/32"}, ""}}, false},
        InterfaceCase{"Down", {{"eth0", kFlagBroadcast | kFlagMulticast, {"192.168.1.20/24"}, ""}}, false},
        InterfaceCase{"NoAddress", {{"eth0", kBroadcastUp, {}, ""}}, false},
        InterfaceCase{"Ipv6LinkLocalOnly", {{"eth0", kBroadcastUp, {"fe80::1/64"}, ""}}, true},
        InterfaceCase{"AddressListingFailed", {{"eth0", kBroadcastUp, {"192.168.1.20/24"}, "no addresses"}}, false},
        InterfaceCase{"LaterInterfaceQualifies", {kLoopback, {"tap0", kBroadcastUp, {"10.0.0.2/24"}, ""}, kBrLan}, true},
        InterfaceCase{"NoInterfaces", {}, false}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(SystemCheck, FlagsTextHasAFixedOrder) {
  EXPECT_EQ(FlagsText(0), "0");
  EXPECT_EQ(FlagsText(kFlagMulticast | kFlagBroadcast | kFlagUp), "up|broadcast|multicast");
  EXPECT_EQ(FlagsText(kFlagMulticast | kFlagPointToPoint | kFlagLoopback | kFlagBroadcast | kFlagUp),
            "up|broadcast|loopback|pointtopoint|multicast");
}

TEST(SystemCheck, TraceLogsNamesFlagsAndAddresses) {
  testsupport::LogCapture log;
  EXPECT_TRUE(HasUsableInterface({kLoopback, kBrLan}));
  EXPECT_TRUE(log.Contains("Name lo , flags up|loopback "));
  EXPECT_TRUE(log.Contains("Name br-lan , flags up|broadcast|multicast "));
  EXPECT_TRUE(log.Contains("Checking address :192.168.1.20/24"));
  EXPECT_FALSE(log.Contains("Checking address :127.0.0.1/8"));
  EXPECT_FALSE(HasUsableInterface({{"eth0", kBroadcastUp, {}, "permission denied"}}));
  EXPECT_TRUE(log.Contains("Address returned error :permission denied"));
}

TEST(SystemCheck, ListsTheHostsLoopbackInCidrForm) {
  auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Text();
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_NE(lo->Flags & kFlagLoopback, 0U);
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), "127.0.0.1/8"), lo->Addresses.end());
}

TEST(SystemCheck, InterfaceListingFailureMeansNoNetwork) {
  testsupport::LogCapture log;
  SystemCheck check("localhost", 10ms, [] { return Result<std::vector<NetInterface>>(Fail("no netlink")); });
  EXPECT_FALSE(check.IsNetworkAvailable());
  EXPECT_FALSE(check.IsInternetAvailable());
  EXPECT_TRUE(log.Contains("<sys-check> Interface check error:no netlink"));
}

TEST(SystemCheck, InternetNeedsNetworkAndTheLookup) {
  testsupport::LogCapture log;
  SystemCheck online("localhost", 10ms, [] { return Result<std::vector<NetInterface>>({kLoopback, kBrLan}); });
  EXPECT_TRUE(online.IsInternetAvailable());
  EXPECT_TRUE(log.Contains("localhost resolved to ["));

  // The name resolves, but without a qualifying interface no lookup counts.
  SystemCheck offline("localhost", 10ms, [] { return Result<std::vector<NetInterface>>({kLoopback}); });
  EXPECT_FALSE(offline.IsInternetAvailable());
}

TEST(SystemCheck, WaitForInternetReturnsInTheFirstCycleWithoutPausing) {
  // A pause far longer than the bound below: a sleep would show.
  SystemCheck check("localhost", 10s, [] { return Result<std::vector<NetInterface>>({kBrLan}); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(check.WaitForInternet(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SystemCheck, WithoutAHostOnlyTheInterfacesDecide) {
  SystemCheck usable("", 10s, [] { return Result<std::vector<NetInterface>>({kBrLan}); });
  EXPECT_TRUE(usable.IsInternetAvailable());
  SystemCheck loopbackOnly("", 10s, [] { return Result<std::vector<NetInterface>>({kLoopback}); });
  EXPECT_FALSE(loopbackOnly.IsInternetAvailable());
}

TEST(SystemCheck, WaitForInternetTimesOutAfterTheLimit) {
  std::atomic<int> checks = 0;
  SystemCheck check("localhost", 50ms, [&] {
    ++checks;
    return Result<std::vector<NetInterface>>({kLoopback});
  });
  const auto start = std::chrono::steady_clock::now();
  const auto status = check.WaitForInternet(200ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), ErrorCode::TimedOut);
  EXPECT_EQ(status.error().Text(), "timeout");
  EXPECT_GT(elapsed, 200ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_GE(checks.load(), 4);  // one check per 50 ms cycle until more than 200 ms were spent
}

TEST(SystemCheck, HostOfTheEndpoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.grid.example/v1/events", "api.grid.example"},
      {"http://user:secret@collector.example:8443/x?y=1", "collector.example"},
      {"https://collector.example?x=1", "collector.example"},
      {"http://[::1]:8080/upload", "::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"", ""},
      {"/relative/path", ""},
      {"file:///var/data", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(HostFromUrl(url), host) << url;
  EXPECT_EQ(InternetHostForUrl("https://api.grid.example/v1"), "api.grid.example");
  EXPECT_EQ(InternetHostForUrl(""), kDefaultInternetHost);
}

}  // namespace
}  // namespace quop::edgeapp
