// AppStates: the app's four lifecycle states as one reportable record.
//
// Sent on its own as the app's state report, inside the configuration report and as the
// "app_state" member of the manifest. Every member is always written.
#pragma once

#include <string>
#include <tuple>

#include "quop/json/record.h"

namespace quop::edgeapp {

struct AppStates {
  std::string App;
  std::string Connection;
  std::string Config;
  std::string Auth;
  std::string LastErrorText;
  std::string LastErrorCode;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"app", &AppStates::App},
                      Field{"connection", &AppStates::Connection},
                      Field{"config", &AppStates::Config},
                      Field{"auth", &AppStates::Auth},
                      Field{"last_error_text", &AppStates::LastErrorText},
                      Field{"last_error_code", &AppStates::LastErrorCode}};
  }

  friend bool operator==(const AppStates&, const AppStates&) = default;
};

}  // namespace quop::edgeapp
