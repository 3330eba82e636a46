/*
 * Prepares a service's work dir: the folders come first, since the configuration file goes into
 * one of them, and the first failure is returned as a status.
 */
#include "tests/support/service_workdir.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "quop/utils/files.h"

namespace testsupport {

quop::Status WriteServiceWorkDir(const std::string& workDir, const ServiceConfig& config) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const char* folder : {"data", "defaults"}) {
    // A folder that already exists sets no error, so a work dir can be written again.
    if (fs::create_directories(fs::path(workDir) / folder, error); error) {
      return quop::Fail("create " + workDir + "/" + folder + ": " + error.message());
    }
  }
  // The fragment brings its own trailing comma, so the JSON stays valid with or without a login.
  const std::string login =
      config.username.empty()
          ? std::string()
          : fmt::format(R"("mqtt_server_username":"{}","mqtt_server_password":"{}",)", config.username, config.password);
  // In the format string "{{" and "}}" stand for the JSON object's own braces.
  const std::string text = fmt::format(
      R"({{"mqtt_server_uri":"{}","mqtt_client_id_prefix":"{}",{}"log_level":"{}","meter_id":"{}",)"
      R"("data_ex_url":"{}","dev_hub_token":"{}","batch_size":{},"batch_interval":{}}})",
      config.brokerUri, config.clientIdPrefix, login, config.logLevel, config.meterId, config.dataExUrl,
      config.devHubToken, config.batchSize, config.batchInterval);
  return quop::WriteFile(workDir + "/data/config.json", text, 0600);
}

}  // namespace testsupport
