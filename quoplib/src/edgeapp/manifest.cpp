/*
 * Fills a manifest from a JSON file by reading the content and decoding it into the object itself,
 * logging and returning the error of whichever step fails.
 */
#include "quop/edgeapp/manifest.h"

#include <spdlog/spdlog.h>

#include "quop/utils/files.h"

namespace quop::edgeapp {

Manifest NewManifest() { return Manifest{}; }

Status Manifest::LoadFromFile(const std::string& path) {
  spdlog::debug("<manifest> Loading flow from file : {}", path);
  auto content = ReadFile(path);
  if (!content) {
    spdlog::error("<manifest> Can't open manifest file.");
    return Fail(content.error());
  }
  if (auto status = json::DecodeJson(*content, *this); !status) {
    spdlog::error("<FlMan> Can't unmarshal manifest file.");
    return status;
  }
  return {};
}

}  // namespace quop::edgeapp
