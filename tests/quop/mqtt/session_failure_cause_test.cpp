// Why a connection attempt failed is told to the operator at warning level, once for each
// change of the cause: a refused port, a broker that never answers CONNECT and a
// certificate from an unknown authority each read differently, and a retry that fails the
// same way adds no line.
#include "quoplib/src/mqtt/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quop/utils/files.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/tls_fixture.h"

namespace quop::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCauseLine[] = "<MqttAd> Can't connect to MQTT broker . Error : ";

std::vector<std::string> causeLines(const testsupport::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.Lines()) {
    if (line.text.find(kCauseLine) != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::warn) << line.text;
      lines.push_back(line.text);
    }
  }
  return lines;
}

// Three attempts of a Start against `uri`, 50 ms apart, with `tls` when given.
Status startThreeTimes(const std::string& uri, std::optional<net::TlsOptions> tls = std::nullopt) {
  SessionSettings settings;
  settings.serverURI = uri;
  settings.clientID = "cause-test";
  settings.connectTimeout = 1s;
  auto session = MqttSession::New(std::move(settings));
  EXPECT_TRUE(session);
  if (!session) return Fail("no session");
  if (tls) {
    EXPECT_TRUE((*session)->ConfigureTls(*tls));
  }
  return (*session)->Start(StartPolicy{.attempts = 3, .pauseUnit = 50ms});
}

struct CauseCase {
  const char* name;
  const char* expected;  // a fragment of the one cause line
};

class FailedAttempts : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailedAttempts, AreLoggedOnceWithTheirCause) {
  const CauseCase& c = GetParam();
  testsupport::LogCapture log;
  Status started;
  const std::string name = c.name;
  if (name == "RefusedPort") {
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
      testsupport::LoopbackSocket probe(/*listening=*/true);
      port = probe.Port();
    }
    started = startThreeTimes("tcp://127.0.0.1:" + std::to_string(port));
  } else if (name == "NoConnack") {
    // Accepts the connection (the kernel's backlog) and never says a word.
    testsupport::LoopbackSocket silent(/*listening=*/true);
    started = startThreeTimes("tcp://127.0.0.1:" + std::to_string(silent.Port()));
  } else {
    testsupport::TlsBroker broker;
    auto roots = ReadFile(broker.certs.OtherCaCert());
    ASSERT_TRUE(roots);
    started = startThreeTimes(broker.Uri(), net::TlsOptions{.rootsPem = *roots});
  }
  ASSERT_FALSE(started);
  const auto lines = causeLines(log);
  ASSERT_EQ(lines.size(), 1u) << "three attempts failed alike";
  EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
  EXPECT_EQ(log.Count("<MqttAd> Connection failed , retrying after"), 3u);
}

INSTANTIATE_TEST_SUITE_P(MqttSession, FailedAttempts,
                         ::testing::Values(CauseCase{"RefusedPort", "Connection refused"},
                                           CauseCase{"NoConnack", "connect timed out"},
                                           CauseCase{"UnknownAuthority", "certificate verify failed"}),
                         testsupport::ByName());

}  // namespace
}  // namespace quop::detail
