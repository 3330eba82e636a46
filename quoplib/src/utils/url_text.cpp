/*
 * Shortens a URL for the log by cutting the query, the fragment and the user part; without "://"
 * only the first two are cut.
 */
#include "quop/utils/url_text.h"

namespace quop {

std::string UrlForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::string_view rest = url.substr(scheme + 3);
  const auto pathAt = rest.find('/');
  std::string_view authority = rest.substr(0, pathAt);
  // The last "@" counts, so "u:p@q@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string text(url.substr(0, scheme + 3));
  text += authority;
  if (pathAt != std::string_view::npos) text += rest.substr(pathAt);
  return text;
}

}  // namespace quop
