// Decodes outside JSON as the application's configuration and checks that whatever
// decodes is written as JSON that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quop/json/record.h"
#include "src/model/configs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  app::Configs configs;
  if (!quop::json::DecodeJson(input, configs)) return 0;
  auto text = quop::json::EncodeJson(configs);
  if (!text) return 0;
  app::Configs again;
  if (!quop::json::DecodeJson(*text, again)) std::abort();
  (void)quop::json::EncodeJson(app::ConfigsForReport(again));  // only run: must not crash
  return 0;
}
