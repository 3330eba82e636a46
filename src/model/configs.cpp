/*
 * Creates, reads, writes and prints the configuration record. NewConfigs only makes sure a file is
 * there and returns a record of defaults, so LoadFromFile must follow before the stored values
 * count. The main settings and the outbox keys are two records in one JSON object: loading decodes
 * the same text twice, and saving joins two encoded objects.
 */
#include "src/model/configs.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>

#include "quop/message/message.h"
#include "quop/utils/files.h"
#include "quop/utils/url_text.h"

namespace app {
namespace {

// The file holds secrets: it is never created readable by others.
constexpr mode_t kConfigFileMode = 0600;

std::string joinPath(const std::string& dir, const std::string& a, const std::string& b) {
  return (std::filesystem::path(dir) / a / b).string();
}

}  // namespace

quop::Result<std::shared_ptr<Configs>> NewConfigs(const std::string& workDir) {
  auto configs = std::make_shared<Configs>();
  configs->WorkDir = workDir;
  configs->Path = joinPath(workDir, "data", "config.json");
  if (quop::FileExists(configs->Path)) return configs;

  spdlog::info("Config file doesn't exist.Loading default config");
  const std::string seed = joinPath(workDir, "defaults", "config.json");
  if (auto copied = quop::CopyFile(seed, configs->Path, kConfigFileMode); !copied) return quop::Fail(copied.error());
  return configs;
}

quop::Status Configs::LoadFromFile() {
  auto text = quop::ReadFile(Path);
  if (!text) return quop::Fail(text.error());
  if (auto decoded = quop::json::DecodeJson(*text, *this); !decoded) return decoded;
  // Each pass ignores the other's keys. When this one fails, the main fields already hold the
  // values from the file.
  return quop::json::DecodeJson(*text, Outbox);
}

quop::Status Configs::SaveToFile() {
  // Both stamps change in memory even when the encoding or the write below fails.
  ConfiguredBy = "auto";
  ConfiguredAt = LocalTimeRfc3339();
  auto text = quop::json::EncodeJson(*this);
  if (!text) return quop::Fail(text.error());
  auto extra = quop::json::EncodeJson(Outbox);
  if (!extra) return quop::Fail(extra.error());
  // The join drops the first object's closing brace and the second's opening one: {"a":1} and
  // {"b":2} become {"a":1,"b":2}. With no outbox key set the second is {}, and joining it would
  // leave a trailing comma.
  if (*extra != "{}") {
    text->pop_back();
    *text += ',';
    text->append(*extra, 1);
  }
  return quop::WriteFileAtomic(Path, *text, kConfigFileMode);
}

Configs ConfigsForReport(const Configs& configs) {
  static constexpr const char* kMask = "********";
  // Masks a copy: the live record must keep the real secrets, since SaveToFile writes them back.
  Configs reported = configs;
  if (!reported.MqttPassword.empty()) reported.MqttPassword = kMask;
  if (!reported.DevHubToken.empty()) reported.DevHubToken = kMask;
  return reported;
}

std::string ConfigsLogText(const Configs& c) {
  return fmt::format(
      "{{path:{} InstanceAddress:{} MqttServerURI:{} MqttUsername:{} MqttClientIdPrefix:{} LogFile:{} LogLevel:{} "
      "LogFormat:{} WorkDir:{} ConfiguredAt:{} ConfiguredBy:{} MeterId:{} ZeziReUrl:{} BatchSize:{} "
      "BatchInterval:{}}}",
      c.Path, c.InstanceAddress, quop::UrlForLog(c.MqttServerURI), c.MqttUsername, c.MqttClientIdPrefix, c.LogFile,
      c.LogLevel, c.LogFormat, c.WorkDir, c.ConfiguredAt, c.ConfiguredBy, c.MeterId, quop::UrlForLog(c.ZeziReUrl),
      c.BatchSize, c.BatchInterval);
}

std::string Configs::GetDefaultDir() const { return (std::filesystem::path(WorkDir) / "defaults").string(); }

std::string LocalTimeRfc3339() {
  return quop::FormatCreationTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace app
