// Safe display of URLs in log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace quop {

// The URL as "scheme://host:port/path": user name, password, query and fragment are left
// out, since they may carry credentials. Text that is no absolute URL is shown up to its
// first '?' or '#'.
std::string UrlForLog(std::string_view url);

}  // namespace quop
