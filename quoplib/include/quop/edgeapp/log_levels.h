// Level names of the service's logger: panic, fatal, error, warn (also warning), info,
// debug, trace. Panic and fatal both mean spdlog's critical level.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace quop::edgeapp {

// The level a name stands for, matched without regard to case; empty for any other text.
std::optional<spdlog::level::level_enum> ParseLevel(std::string_view name);

// The lower-case name of `level`: "trace", "debug", "info", "warning", "error", "fatal"
// (critical) or "off".
std::string_view LevelName(spdlog::level::level_enum level);

}  // namespace quop::edgeapp
