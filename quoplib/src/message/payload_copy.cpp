/*
 * Keeps one growing buffer per thread, into which payloads are copied with zero padding for
 * simdjson; a later call overwrites it.
 */
#include "message/payload_copy.h"

#include <cstring>
#include <memory>

namespace quop::detail::decode {
namespace {

struct Buffer {
  std::unique_ptr<char[]> bytes;
  // Size of the allocation, padding included; zero when bytes is null.
  std::size_t capacity = 0;
};

Buffer& threadBuffer() {
  thread_local Buffer instance;
  return instance;
}

}  // namespace

simdjson::padded_string_view PaddedCopy(std::string_view payload) {
  Buffer& b = threadBuffer();
  const std::size_t needed = payload.size() + simdjson::SIMDJSON_PADDING;
  if (b.capacity < needed) {
    b.bytes = std::make_unique<char[]>(needed);
    b.capacity = needed;
  }
  // An empty view may have a null pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(b.bytes.get(), payload.data(), payload.size());
  std::memset(b.bytes.get() + payload.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(b.bytes.get(), payload.size(), b.capacity);
}

void ReleaseLargeCopy() {
  Buffer& b = threadBuffer();
  // Padding counts too, so a payload of exactly 64 KiB is also released.
  if (b.capacity > kRetainedBytes) {
    b.bytes.reset();
    b.capacity = 0;
  }
}

}  // namespace quop::detail::decode
