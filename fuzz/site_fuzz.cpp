// Decodes outside JSON as a site, as a core-service answer and as a change notification,
// applies the notification to the site, and checks that writing a decoded site is stable:
// what was written decodes again and is written the same way.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quop/quoptype/primequop/notify.h"
#include "quop/quoptype/primequop/response.h"
#include "quop/quoptype/primequop/site.h"

namespace {

using namespace quop::primequop;

void checkStable(const Site& site) {
  auto text = quop::json::EncodeJson(site);
  if (!text) return;
  Site again;
  if (!quop::json::DecodeJson(*text, again)) std::abort();
  auto second = quop::json::EncodeJson(again);
  if (!second || *second != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Site site;
  if (quop::json::DecodeJson(input, site)) checkStable(site);

  Response response;
  if (quop::json::DecodeJson(input, response)) checkStable(SiteFromResponse(response));

  Notify notify;
  if (quop::json::DecodeJson(input, notify)) {
    // A change may be refused; what is left must still encode stably.
    (void)UpdateSite(site, notify, true);
    (void)UpdateSite(site, notify, false);
    checkStable(site);
  }
  return 0;
}
