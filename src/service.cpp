#include "src/service.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "quop/edgeapp/lifecycle.h"
#include "quop/edgeapp/log_setup.h"
#include "src/config_check.h"
#include "src/fatal_stop.h"
#include "src/model/configs.h"
#include "src/app_identity.h"
#include "src/router/from_quop_router.h"
#include "src/startup/messaging.h"
#include "src/systemd/supervision.h"
#include "src/systemd/watchdog.h"
#include "src/uplink/uplink.h"

namespace app {
namespace {

using quop::edgeapp::Lifecycle;

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [-c DIR] [-t] [--version]\n"
               "  -c DIR\tWork dir\n"
               "  -t, --check\tCheck the configuration and exit (0 when a start would accept it)\n"
               "  --version\tShow the version and exit\n"
               "  -h    \tShow this help\n",
               program);
}

struct CommandLine {
  std::string workDir;
  bool check = false;
};

// Parses the options; empty with `exitCode` set when the process should end.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, int& exitCode) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kServiceName;
  enum { kVersion = 1000 };
  static const option longOptions[] = {{"check", no_argument, nullptr, 't'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, kVersion},
                                       {nullptr, 0, nullptr, 0}};
  CommandLine line;
  optind = 1;
  for (int option; (option = ::getopt_long(argc, argv, "c:ht", longOptions, nullptr)) != -1;) {
    switch (option) {
      case 'c':
        line.workDir = optarg;
        break;
      case 't':
        line.check = true;
        break;
      case 'h':
        printUsage(stdout, program);
        exitCode = 0;
        return std::nullopt;
      case kVersion:
        std::printf("%s %s\n", kServiceName, VZ_VERSION);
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

// The longest the stop may take before the process ends regardless.
constexpr auto kStopLimit = std::chrono::seconds(9);

// What start-up has built so far, for the stop path.
struct Running {
  std::mutex mutex;  // guards messaging and supervision
  std::optional<Messaging> messaging;
  // Says READY once messaging is up, and STOPPING when the stop begins.
  std::unique_ptr<ServiceSupervision> supervision;
};

// The one stop path of the service, for SIGTERM, SIGINT and a main loop that ended: the
// broker connection ends with a DISCONNECT (queued replies go out first, and nothing is
// read or acknowledged after it), the stream's buffer goes into the outbox, a post in
// flight is cancelled (its batch stays in the outbox), the tasks are stopped, and the
// process ends with status 0.
[[noreturn]] void stopService(Running& running) {
  spdlog::info("<main> Stopping");
  // A stop that hangs must not outlive its limit.
  std::thread([] {
    pthread_setname_np(pthread_self(), "vz-stop-limit");
    std::this_thread::sleep_for(kStopLimit);
    spdlog::error("<main> Stop took too long, leaving now");
    spdlog::default_logger()->flush();
    std::_Exit(0);
  }).detach();
  {
    std::lock_guard guard(running.mutex);
    if (running.supervision) running.supervision->Stopping();
    if (running.messaging) {
      // Reading ends first: a report the broker counts as delivered is in the stream.
      running.messaging->transport->Stop();
      // Then the router: its stream's last batch goes to the uplink's outbox.
      running.messaging->router->Stop();
      running.messaging->uplink->Stop();
      running.messaging->responder.reset();
    }
  }
  spdlog::info("<main> Stopped");
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  // The start-up thread may still wait in the main loop; nothing needs it to unwind.
  std::_Exit(0);
}

// Start-up from messaging on, then the main loop, on a thread of its own so that the
// first thread can wait for the stop signals.
void runStartupAndMainLoop(const std::shared_ptr<Configs>& configs, const std::shared_ptr<Lifecycle>& lifecycle,
                           Running& running) {
  try {
    FromQuopRouter* router = nullptr;
    Uplink* uplink = nullptr;
    quop::Status brokerConnection;
    {
      Messaging messaging = StartMessaging(configs, lifecycle);
      std::lock_guard guard(running.mutex);
      running.messaging = std::move(messaging);
      router = running.messaging->router.get();
      uplink = running.messaging->uplink.get();
      brokerConnection = running.messaging->brokerConnection;
      running.supervision = std::make_unique<ServiceSupervision>();
    }
    // Collecting does not wait for the token: posting does.
    uplink->StartHubToken(brokerConnection);
    runMainLoop(*lifecycle, *router);
  } catch (const std::exception& e) {
    spdlog::error("<main> Main loop CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<main> Main loop CRASHED with error :unknown failure");
  }
  // The main loop ended for another reason than a signal: stop as for one.
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

int RunService(int argc, char** argv) {
  // Until the configuration names the real log set-up: text at info level on standard error.
  quop::edgeapp::SetupLog("", "info", "");

  int exitCode = 0;
  auto commandLine = parseCommandLine(argc, argv, exitCode);
  if (!commandLine) return exitCode;
  if (commandLine->check) {
    return CheckConfiguration(commandLine->workDir.empty() ? "./" : commandLine->workDir, stdout, stderr);
  }
  std::string workDir = "./";
  if (!commandLine->workDir.empty()) {
    workDir = commandLine->workDir;
    // A supervisor reading a pipe sees this line at once.
    std::printf("Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  auto lifecycle = quop::edgeapp::NewAppLifecycle();

  auto made = NewConfigs(workDir);
  if (!made) FatalStop(made.error().Text(), "Can't copy config file.");
  std::shared_ptr<Configs> configs = std::move(*made);
  if (auto loaded = configs->LoadFromFile(); !loaded) FatalStop(loaded.error().Text(), "Can't load config file.");

  quop::edgeapp::SetupLog(configs->LogFile, configs->LogLevel, configs->LogFormat);
  spdlog::info("--------------Starting {}----------------", kServiceName);
  spdlog::info("Work directory : {}", configs->WorkDir);

  lifecycle->SetAppState("NOT_CONFIGURED");

  // The stop signals are taken by this thread alone: every thread started from here on
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  static Running running;
  std::thread([configs, lifecycle] {
    pthread_setname_np(pthread_self(), "vz-main");
    runStartupAndMainLoop(configs, lifecycle, running);
  }).detach();

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  stopService(running);
}

}  // namespace app
