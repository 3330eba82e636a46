// Gzip for tests: a batch body compressed as the service compresses it, and the text of
// one or more gzip members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quop/batching/compressor.h"

namespace testsupport {

// `text` compressed by the service's own compressor; a test failure when it cannot be.
quop::ByteBlock Gzip(std::string_view text);

// The decompressed text, or nullopt when the bytes are not valid gzip.
std::optional<std::string> Gunzip(std::string_view compressed);

}  // namespace testsupport
