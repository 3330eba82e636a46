// Hands outside bytes to the app's command handling as a command payload: decoded as a
// message and handled as one of the app's commands. The transport is never started, so
// replies go nowhere and no network is used; the configuration lives in a scratch
// directory.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quop/edgeapp/lifecycle.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_transport.h"
#include "src/model/configs.h"
#include "src/router/app_commands.h"

namespace {

struct Handling {
  std::shared_ptr<app::Configs> configs = std::make_shared<app::Configs>();
  std::shared_ptr<app::AppCommands> commands;

  Handling() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
    char scratch[] = "/tmp/vz-app-command-fuzz-XXXXXX";
    if (mkdtemp(scratch) == nullptr) std::abort();
    configs->WorkDir = scratch;
    configs->Path = std::string(scratch) + "/config.json";
    auto transport = quop::NewMqttTransport("tcp://127.0.0.1:1", "fuzz", "", "", true, 1, 1);
    commands = std::make_shared<app::AppCommands>(transport, quop::edgeapp::NewAppLifecycle(), configs,
                                                  [] { return quop::Status{}; });
  }
};

constexpr std::array<std::string_view, 9> kCommands{
    "cmd.auth.login",       "cmd.auth.set_tokens",   "cmd.app.get_state",
    "cmd.log.set_level",    "cmd.app.get_manifest",  "cmd.system.reconnect",
    "cmd.app.factory_reset", "cmd.config.extended_set", "cmd.config.get_extended_report"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Handling handling;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const quop::Decoded decoded = quop::NewMessageFromBytes(payload);
  if (!decoded.message) return 0;
  // The payload's own type, and the command its length picks, so that every command
  // sees every value.
  handling.commands->Handle(*decoded.message);
  quop::QuopMessage as = *decoded.message;
  as.Type = kCommands[size % kCommands.size()];
  handling.commands->Handle(as);
  spdlog::set_level(spdlog::level::off);
  return 0;
}
