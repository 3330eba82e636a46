// RFC 3339 text of a wall-clock time, shared by message creation times and site times.
#pragma once

#include <chrono>
#include <string>

namespace quop {

// "YYYY-MM-DDThh:mm:ss" of `local` (the time as read on a clock at `offset` from UTC),
// then "." and the fraction of a second without trailing zeros unless it is zero, then
// "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
std::string FormatRfc3339(std::chrono::sys_seconds local, std::chrono::nanoseconds fraction,
                          std::chrono::minutes offset);

}  // namespace quop
