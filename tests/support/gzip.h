// Gunzip for tests: the decompressed text of one or more gzip members, or nullopt when
// the bytes are not valid gzip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

std::optional<std::string> Gunzip(std::string_view compressed);

}  // namespace testsupport
