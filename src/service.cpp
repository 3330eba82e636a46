#include "src/service.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "quoplib/edgeapp/lifecycle.h"
#include "quoplib/edgeapp/log_setup.h"
#include "src/fatal_stop.h"
#include "src/model/configs.h"
#include "src/router/from_quop_router.h"
#include "src/startup/hub_token_step.h"
#include "src/startup/messaging.h"
#include "src/systemd/supervision.h"
#include "src/systemd/watchdog.h"

namespace app {
namespace {

using quop::edgeapp::Lifecycle;

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [-c DIR]\n"
               "  -c DIR\tWork dir\n"
               "  -h    \tShow this help\n",
               program);
}

struct CommandLine {
  std::string workDir;
};

// Parses the options; empty with `exitCode` set when the process should end.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitCode) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "veltrun-zezire";
  CommandLine line;
  optind = 1;
  for (int option; (option = ::getopt(argc, argv, "c:h")) != -1;) {
    switch (option) {
      case 'c':
        line.workDir = optarg;
        break;
      case 'h':
        printUsage(stdout, program);
        exitCode = 0;
        return std::nullopt;
      default:
        printUsage(stderr, program);
        exitCode = 2;
        return std::nullopt;
    }
  }
  return line;
}

// Waits for the configuration state `wanted` in slices, beating between them.
void waitForConfigState(Lifecycle& lifecycle, const char* wanted, Watchdog::Heartbeat& heartbeat) {
  while (!lifecycle.WaitForStateFor("main", quop::edgeapp::kConfigStateKind, wanted, Watchdog::kBeatPeriod)) {
    heartbeat.Beat();
  }
  heartbeat.Beat();
}

// The main loop: the integration flow starts each time the app becomes configured.
[[noreturn]] void runMainLoop(Lifecycle& lifecycle, FromQuopRouter& router) {
  const auto heartbeat = Watchdog::Process().Register("main loop");
  for (;;) {
    waitForConfigState(lifecycle, "CONFIGURED", *heartbeat);
    router.StartIntegrationFlow();
    waitForConfigState(lifecycle, "NOT_CONFIGURED", *heartbeat);
  }
}

}  // namespace

int RunService(int argc, char** argv) {
  // Until the configuration names the real log set-up: text at info level on standard error.
  quop::edgeapp::SetupLog("", "info", "");

  int exitCode = 0;
  auto commandLine = parseCommandLine(argc, argv, exitCode);
  if (!commandLine) return exitCode;
  std::string workDir = "./";
  if (!commandLine->workDir.empty()) {
    workDir = commandLine->workDir;
    // A supervisor reading a pipe sees this line at once.
    std::printf("Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  auto lifecycle = quop::edgeapp::NewAppLifecycle();

  auto configs = NewConfigs(workDir);
  if (auto loaded = configs->LoadFromFile(); !loaded) FatalStop(loaded.error().Text(), "Can't load config file.");

  quop::edgeapp::SetupLog(configs->LogFile, configs->LogLevel, configs->LogFormat);
  spdlog::info("--------------Starting veltrun-zezire----------------");
  spdlog::info("Work directory : {}", configs->WorkDir);

  lifecycle->SetAppState("NOT_CONFIGURED");

  const Messaging messaging = StartMessaging(configs, lifecycle);
  ServiceSupervision supervision;
  RunHubTokenStep(*configs, *lifecycle, *messaging.router, messaging.transport, messaging.brokerConnection);

  runMainLoop(*lifecycle, *messaging.router);
}

}  // namespace app
