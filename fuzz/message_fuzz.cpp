// Decodes outside bytes as a quop message and checks what the codec promises: decoding
// never crashes, a missing message always comes with an error, whatever is encoded is
// valid JSON, and encoding a decoded message is stable (decoding and encoding the output
// again gives the same text), and the batch form is valid JSON too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quop/json/json_reader.h"
#include "quop/message/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const quop::Decoded decoded = quop::NewMessageFromBytes(payload);
  if (!decoded.message) {
    if (!decoded.error) std::abort();
    return 0;
  }
  // Only run: either outcome is valid; they must not crash.
  (void)decoded.message->GetStringValue();
  quop::json::JsonValue generic;
  (void)decoded.message->GetObjectValue(generic);

  if (auto batch = decoded.message->SerializeForBatch(); batch && !quop::json::ParseJson(*batch)) std::abort();

  auto text = decoded.message->SerializeToJson();
  if (!text) return 0;
  if (!quop::json::ParseJson(*text)) std::abort();

  const quop::Decoded again = quop::NewMessageFromBytes(*text);
  if (!again.message) std::abort();
  auto second = again.message->SerializeToJson();
  if (!second || *second != *text) std::abort();
  return 0;
}
