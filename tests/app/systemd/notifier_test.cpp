// Notifier against a stand-in notification socket: the messages, their one-line form,
// silence without a socket, and the watchdog time-out the manager hands over.
#include "src/systemd/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/notify_socket.h"

namespace {

using namespace std::chrono_literals;
using app::Notifier;

TEST(NotifierTest, SendsEachMessageAsOneDatagram) {
  testsupport::NotifySocket socket;
  testsupport::ScopedEnv env("NOTIFY_SOCKET", socket.Path());
  ASSERT_TRUE(Notifier::Active());

  // Nothing is read until all four calls are made: the datagrams wait in the socket, and each
  // Receive below takes one, in the order sent.
  Notifier::Ready();
  // In the notification protocol a line feed separates assignments, so this text would also
  // announce READY=1 if passed on unchanged. The line feed and the tab each become a blank.
  Notifier::Status("readings received: 1\nREADY=1\tand more");
  Notifier::Watchdog();
  Notifier::Stopping();

  EXPECT_EQ(socket.Receive(5s), "READY=1");
  // A line end in the text cannot smuggle in a second assignment.
  EXPECT_EQ(socket.Receive(5s), "STATUS=readings received: 1 READY=1 and more");
  EXPECT_EQ(socket.Receive(5s), "WATCHDOG=1");
  EXPECT_EQ(socket.Receive(5s), "STOPPING=1");
}

TEST(NotifierTest, ReachesAnAbstractSocketName) {
  // An abstract name has no file behind it. NOTIFY_SOCKET writes it with a leading @, which stands
  // for the null byte that begins the name in the socket address.
  testsupport::NotifySocket socket(testsupport::NotifySocket::Name::Abstract);
  testsupport::ScopedEnv env("NOTIFY_SOCKET", socket.Path());
  Notifier::Ready();
  EXPECT_EQ(socket.Receive(5s), "READY=1");
}

TEST(NotifierTest, SendsNothingWithoutANotificationSocket) {
  testsupport::NotifySocket socket;
  // An empty variable counts as no socket: Active() is false and the four calls below return
  // without sending.
  testsupport::ScopedEnv env("NOTIFY_SOCKET", "");
  EXPECT_FALSE(Notifier::Active());
  Notifier::Ready();
  Notifier::Status("x");
  Notifier::Watchdog();
  Notifier::Stopping();
  EXPECT_FALSE(Notifier::WatchdogTimeout().has_value());
  // nullopt means that no datagram arrived within the 50 ms.
  EXPECT_EQ(socket.Receive(50ms), std::nullopt);
}

struct WatchdogCase {
  const char* usec;  // nullptr: unset
  std::string pid;   // empty: unset
  std::optional<std::chrono::microseconds> expected;
};

TEST(NotifierTest, WatchdogTimeoutIsTheManagersForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  // The value is in microseconds, so 60000000 is 60 s. It counts when no PID is given or the PID
  // is this process's own; the PID one higher belongs to another process. Zero and text that is no
  // number give no time-out.
  const WatchdogCase cases[] = {
      {nullptr, "", std::nullopt},
      {"60000000", "", 60s},
      {"60000000", self, 60s},
      {"60000000", std::to_string(::getpid() + 1), std::nullopt},
      {"0", "", std::nullopt},
      {"soon", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    // Both variables were cleared just above, so an unset field really leaves its variable unset
    // and does not inherit the value of the case before.
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(Notifier::WatchdogTimeout(), c.expected) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
