// Decodes outside JSON as an app manifest and checks that whatever decodes is written
// as JSON that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quop/edgeapp/manifest.h"
#include "quop/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quop::edgeapp::Manifest manifest;
  if (!quop::json::DecodeJson(input, manifest)) return 0;
  auto text = quop::json::EncodeJson(manifest);
  if (!text) return 0;
  quop::edgeapp::Manifest again;
  if (!quop::json::DecodeJson(*text, again)) std::abort();
  return 0;
}
