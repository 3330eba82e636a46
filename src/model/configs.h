// Configs: the application's configuration and its file form, "data/config.json" under
// the working directory.
//
// One record exists per process. Start-up creates and loads it; afterwards only the
// router's task changes it (log level, meter id) and saves it. It is shared as
// std::shared_ptr<Configs> without a lock: fields that the router changes are read by no
// other task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "quop/edgeapp/app_states.h"
#include "quop/errors.h"
#include "quop/json/record.h"

namespace app {

// Optional settings of the outbox. They live in the same file after the keys above; a
// key that is missing means the default, and only keys that were in the file are written
// back. They are not part of the reports of the configuration.
struct OutboxSettings {
  std::optional<std::int64_t> OutboxMaxBytes;    // default 64 MiB
  std::optional<std::int64_t> RejectedMaxBytes;  // default 16 MiB
  std::optional<std::int64_t> BufferSyncSeconds;  // default 1; 0: every write is synced

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"outbox_max_bytes", &OutboxSettings::OutboxMaxBytes, quop::json::kOmitEmpty},
                      Field{"outbox_rejected_max_bytes", &OutboxSettings::RejectedMaxBytes, quop::json::kOmitEmpty},
                      Field{"buffer_sync_seconds", &OutboxSettings::BufferSyncSeconds, quop::json::kOmitEmpty}};
  }
};

struct Configs {
  std::string Path;  // where the record is loaded from and saved to; not stored
  std::string InstanceAddress;
  std::string MqttServerURI;
  std::string MqttUsername;
  std::string MqttPassword;
  std::string MqttClientIdPrefix;
  std::string LogFile;    // empty: standard error
  std::string LogLevel;
  std::string LogFormat;  // "json" or text
  std::string WorkDir;    // base of all relative paths; not stored
  std::string ConfiguredAt;
  std::string ConfiguredBy;
  std::string MeterId;  // non-empty means configured
  std::string ZeziReUrl;
  std::string DevHubToken;  // when set, used as the hub token
  int BatchSize = 1500;
  int BatchInterval = 900;  // seconds; 0 means no timed flush
  OutboxSettings Outbox;     // optional keys after the ones below

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"instance_address", &Configs::InstanceAddress},
                      Field{"mqtt_server_uri", &Configs::MqttServerURI},
                      Field{"mqtt_server_username", &Configs::MqttUsername},
                      Field{"mqtt_server_password", &Configs::MqttPassword},
                      Field{"mqtt_client_id_prefix", &Configs::MqttClientIdPrefix},
                      Field{"log_file", &Configs::LogFile},
                      Field{"log_level", &Configs::LogLevel},
                      Field{"log_format", &Configs::LogFormat},
                      Field{"configured_at", &Configs::ConfiguredAt},
                      Field{"configured_by", &Configs::ConfiguredBy},
                      Field{"meter_id", &Configs::MeterId},
                      Field{"data_ex_url", &Configs::ZeziReUrl},
                      Field{"dev_hub_token", &Configs::DevHubToken},
                      Field{"batch_size", &Configs::BatchSize},
                      Field{"batch_interval", &Configs::BatchInterval}};
  }

  // Reads `Path` and decodes it into this record: keys present overwrite their fields,
  // absent keys leave them as they are, unknown keys are ignored. Fails with the read
  // error, or with the decoder's error for text that is not JSON or a value of the
  // wrong type (the record may then hold the members decoded before the bad one).
  [[nodiscard]] quop::Status LoadFromFile();

  // Sets ConfiguredBy to "auto" and ConfiguredAt to the local time (RFC 3339, whole
  // seconds), then writes every stored field as one compact JSON object to `Path`. The
  // file is replaced as a whole (see quop::WriteFileAtomic), readable by its owner only,
  // since it holds the broker password and the hub token. Fails with the write error and
  // then leaves the old file as it was.
  [[nodiscard]] quop::Status SaveToFile();

  // The working directory joined with "defaults".
  std::string GetDefaultDir() const;
};

// The record as reports show it to other apps on the bus: every field as it is, except
// the broker password and the dev hub token, which read "********" when set and "" when
// empty.
Configs ConfigsForReport(const Configs& configs);

// The field values in declaration order as one log text, "{path:... BatchInterval:900}",
// without the broker password and the dev hub token; URLs without user info and query.
std::string ConfigsLogText(const Configs& configs);

// The value of "cmd.auth.login".
struct Login {
  std::string Username;
  std::string Password;
  bool Encrypted = false;

  // Both credentials are given.
  bool IsComplete() const { return !Username.empty() && !Password.empty(); }

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"username", &Login::Username}, Field{"password", &Login::Password},
                      Field{"encrypted", &Login::Encrypted}};
  }
};

// The value of "cmd.auth.set_tokens".
struct SetTokens {
  std::string AccessToken;
  std::string RefreshToken;
  bool Encrypted = false;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string Scope;

  // Both tokens are given.
  bool IsComplete() const { return !AccessToken.empty() && !RefreshToken.empty(); }

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"access_token", &SetTokens::AccessToken},
                      Field{"refresh_token", &SetTokens::RefreshToken},
                      Field{"encrypted", &SetTokens::Encrypted},
                      Field{"token_type", &SetTokens::TokenType},
                      Field{"expires_in", &SetTokens::ExpiresIn},
                      Field{"scope", &SetTokens::Scope}};
  }
};

// The value of "evt.auth.status_report".
struct AuthStatus {
  std::string Status;
  std::string ErrorText;
  std::string ErrorCode;

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"status", &AuthStatus::Status}, Field{"error_text", &AuthStatus::ErrorText},
                      Field{"error_code", &AuthStatus::ErrorCode}};
  }
};

// The value of "evt.app.config_report".
struct ConfigReport {
  std::string OpStatus;
  quop::edgeapp::AppStates AppState;

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"op_status", &ConfigReport::OpStatus}, Field{"app_state", &ConfigReport::AppState}};
  }
};

// A record with the defaults, its path under `workDir`, after making sure the file
// exists: a missing file is seeded by copying "defaults/config.json" (readable by its
// owner only). Errors: the copy's error ("stat <seed>: No such file or directory", ...).
// The directory "data" is not created. The record is not loaded here.
[[nodiscard]] quop::Result<std::shared_ptr<Configs>> NewConfigs(const std::string& workDir);

// The current local time as RFC 3339 with whole seconds ("2024-05-01T13:04:05+02:00",
// "Z" for UTC).
std::string LocalTimeRfc3339();

}  // namespace app
