// The working directory of a service under test: its data/ and defaults/ folders and the
// configuration it starts with.
#pragma once

#include <string>

#include "quop/errors.h"

namespace testsupport {

// The keys a test sets in the service's config.json; every other key keeps its default.
// Values are written as they stand (no escaping), so they hold no quotes.
struct ServiceConfig {
  std::string brokerUri{};
  std::string clientIdPrefix{};
  std::string logLevel = "info";
  std::string meterId = "m-1";
  std::string dataExUrl{};
  std::string devHubToken{};
  int batchSize = 1;
  int batchInterval = 1;
  // The broker login; written only when the user name is not empty.
  std::string username{};
  std::string password{};
};

// Makes data/ and defaults/ in `workDir` where missing and writes data/config.json at mode
// 0600.
[[nodiscard]] quop::Status WriteServiceWorkDir(const std::string& workDir, const ServiceConfig& config);

}  // namespace testsupport
