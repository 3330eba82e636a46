/*
 * Maps level names to spdlog levels and back, where several names may parse to one level but each
 * level prints as a single name.
 */
#include "quop/edgeapp/log_levels.h"

#include <array>
#include <utility>

#include "quop/utils/ascii_text.h"

namespace quop::edgeapp {
// A name that matches no entry gives nullopt, which leaves the fallback to the caller. "panic"
// parses to critical, which LevelName prints as "fatal"; the "off" that LevelName can return is
// not accepted here.
std::optional<spdlog::level::level_enum> ParseLevel(std::string_view name) {
  using spdlog::level::level_enum;
  static constexpr std::array<std::pair<std::string_view, level_enum>, 8> kNames{{
      {"panic", level_enum::critical},
      {"fatal", level_enum::critical},
      {"error", level_enum::err},
      {"warn", level_enum::warn},
      {"warning", level_enum::warn},
      {"info", level_enum::info},
      {"debug", level_enum::debug},
      {"trace", level_enum::trace},
  }};
  for (const auto& [text, level] : kNames) {
    if (EqualsIgnoringCase(text, name)) return level;
  }
  return std::nullopt;
}

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "fatal";
    default: return "off";
  }
}

}  // namespace quop::edgeapp
