// Manifest: how the app describes itself to the hub's app-management tools, loaded from
// the app-manifest.json that ships in the app's defaults directory.
//
// The records are plain values and every key is written back when encoded (empty lists
// and tables as null, empty texts as ""); keys the records do not know are dropped when
// loading. Values of any JSON type ("select", "default", "config_state") are kept as
// parsed. A fresh record is used for every load; nothing here is shared between threads.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "quop/edgeapp/app_states.h"
#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/quoptype/interface.h"

namespace quop::edgeapp {

// One label text per language key ("en", "no", ...).
using MultilingualLabel = std::map<std::string, std::string>;

// The app's configuration in the manifest: a value as parsed from the file, or the JSON
// text of a record that the application encoded (written byte for byte, so a record keeps
// the order of its members). Encoded wins when set; null when neither is.
struct ConfigStateValue {
  json::JsonValue Parsed;
  json::RawJson Encoded;
};

struct AppConfigUI {
  std::string Type;
  json::JsonValue Select;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"type", &AppConfigUI::Type}, Field{"select", &AppConfigUI::Select}};
  }
};

struct Value {
  json::JsonValue Default;

  static constexpr auto JsonFields() { return std::tuple{json::Field{"default", &Value::Default}}; }
};

struct AppConfig {
  std::string ID;
  MultilingualLabel Label;
  std::string ValT;
  AppConfigUI UI;
  Value Val;
  bool IsRequired = false;
  std::string ConfigPoint;
  bool Hidden = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"id", &AppConfig::ID},
                      Field{"label", &AppConfig::Label},
                      Field{"val_t", &AppConfig::ValT},
                      Field{"ui", &AppConfig::UI},
                      Field{"val", &AppConfig::Val},
                      Field{"is_required", &AppConfig::IsRequired},
                      Field{"config_point", &AppConfig::ConfigPoint},
                      Field{"hidden", &AppConfig::Hidden}};
  }
};

struct AppUBLock {
  std::string ID;
  MultilingualLabel Header;
  MultilingualLabel Text;
  std::vector<std::string> Configs;  // IDs of the AppConfig fields shown in the block
  std::vector<std::string> Buttons;  // IDs of the UIButtons shown in the block
  MultilingualLabel Footer;
  bool Hidden = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"id", &AppUBLock::ID},           Field{"header", &AppUBLock::Header},
                      Field{"text", &AppUBLock::Text},       Field{"configs", &AppUBLock::Configs},
                      Field{"buttons", &AppUBLock::Buttons}, Field{"footer", &AppUBLock::Footer},
                      Field{"hidden", &AppUBLock::Hidden}};
  }
};

// The request that a button stands for.
struct UIButtonReq {
  std::string Serv;
  std::string IntfT;
  std::string Val;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"serv", &UIButtonReq::Serv}, Field{"intf_t", &UIButtonReq::IntfT},
                      Field{"val", &UIButtonReq::Val}};
  }
};

struct UIButton {
  std::string ID;
  MultilingualLabel Label;
  UIButtonReq Req;
  bool Hidden = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"id", &UIButton::ID}, Field{"label", &UIButton::Label}, Field{"req", &UIButton::Req},
                      Field{"hidden", &UIButton::Hidden}};
  }
};

struct AppAuth {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"type", &AppAuth::Type},
                      Field{"code_grant_login_page_url", &AppAuth::CodeGrantLoginPageUrl},
                      Field{"redirect_url", &AppAuth::RedirectURL},
                      Field{"client_id", &AppAuth::ClientID},
                      Field{"secret", &AppAuth::Secret},
                      Field{"partner_id", &AppAuth::PartnerID},
                      Field{"auth_endpoint", &AppAuth::AuthEndpoint}};
  }
};

struct AppService {
  std::string Name;
  std::string Alias;
  std::string Address;
  std::vector<quoptype::Interface> Interfaces;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"name", &AppService::Name}, Field{"alias", &AppService::Alias},
                      Field{"address", &AppService::Address}, Field{"interfaces", &AppService::Interfaces}};
  }
};

struct Manifest {
  std::vector<AppConfig> Configs;
  std::vector<AppUBLock> UIBlocks;
  std::vector<UIButton> UIButtons;
  AppAuth Auth;
  std::vector<std::string> InitFlow;
  std::vector<AppService> Services;
  AppStates AppState;
  ConfigStateValue ConfigState;

  // Fills the record from the JSON file at `path`. Fails with the read error ("<manifest>
  // Can't open manifest file." is logged; the record is unchanged) or the decoding error
  // ("<FlMan> Can't unmarshal manifest file."; the record may be partly filled).
  [[nodiscard]] Status LoadFromFile(const std::string& path);

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"configs", &Manifest::Configs},       Field{"ui_blocks", &Manifest::UIBlocks},
                      Field{"ui_buttons", &Manifest::UIButtons},  Field{"auth", &Manifest::Auth},
                      Field{"init_flow", &Manifest::InitFlow},    Field{"services", &Manifest::Services},
                      Field{"app_state", &Manifest::AppState},    Field{"config_state", &Manifest::ConfigState}};
  }
};

// An empty manifest: every list and table empty, ConfigState null.
Manifest NewManifest();

// The reply to a button press or an app action.
struct ButtonActionResponse {
  std::string Operation;
  std::string OperationStatus;
  std::string Next;
  std::string ErrorCode;
  std::string ErrorText;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"op", &ButtonActionResponse::Operation},
                      Field{"op_status", &ButtonActionResponse::OperationStatus},
                      Field{"next", &ButtonActionResponse::Next},
                      Field{"error_code", &ButtonActionResponse::ErrorCode},
                      Field{"error_text", &ButtonActionResponse::ErrorText}};
  }
};

}  // namespace quop::edgeapp

template <>
struct quop::json::JsonCodec<quop::edgeapp::ConfigStateValue> {
  static void Write(JsonWriter& w, const quop::edgeapp::ConfigStateValue& v) {
    if (v.Encoded.empty()) {
      w.Value(v.Parsed);
    } else {
      w.Raw(v.Encoded.text);
    }
  }
  [[nodiscard]] static Status Read(const JsonNode& node, quop::edgeapp::ConfigStateValue& v) {
    v.Parsed = node.ToValue();
    v.Encoded = {};
    return {};
  }
  static bool IsEmpty(const quop::edgeapp::ConfigStateValue& v) { return v.Encoded.empty() && v.Parsed.IsNull(); }
};
