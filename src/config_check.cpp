/*
 * Runs the loaders of the configuration and the manifest, collects their failures and prints them
 * together, so that one run shows the problems of both files. Logging is off only while they load;
 * the former level is back before the result is printed.
 */
#include "src/config_check.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <vector>

#include "quop/edgeapp/manifest.h"
#include "quop/utils/files.h"
#include "src/model/configs.h"

namespace app {

int CheckConfiguration(const std::string& workDir, std::FILE* out, std::FILE* problems) {
  // The loaders log their failures; here the problems are printed instead.
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::off);

  const std::filesystem::path dir(workDir);
  std::vector<std::string> found;
  Configs configs;
  configs.WorkDir = workDir;
  configs.Path = (dir / "data" / "config.json").string();
  // FileExists is also true for a path that can't be examined, so such a config.json is reported
  // as a problem instead of being passed over for the defaults.
  if (!quop::FileExists(configs.Path)) configs.Path = (dir / "defaults" / "config.json").string();
  if (auto loaded = configs.LoadFromFile(); !loaded) found.push_back(configs.Path + ": " + loaded.error().Text());

  const std::string manifestPath = (dir / "defaults" / "app-manifest.json").string();
  auto manifest = quop::edgeapp::NewManifest();
  if (auto loaded = manifest.LoadFromFile(manifestPath); !loaded) {
    found.push_back(manifestPath + ": " + loaded.error().Text());
  }

  spdlog::set_level(level);
  for (const auto& problem : found) std::fprintf(problems, "%s\n", problem.c_str());
  if (found.empty()) std::fprintf(out, "configuration OK\n");
  return found.empty() ? 0 : 1;
}

}  // namespace app
