/*
 * Appends date and time, then an optional fraction, then the offset, which is only printed and not
 * applied to `local`.
 */
#include "utils/rfc3339.h"

#include <fmt/format.h>

namespace quop {

std::string FormatRfc3339(std::chrono::sys_seconds local, std::chrono::nanoseconds fraction,
                          std::chrono::minutes offset) {
  using namespace std::chrono;
  // floor rounds down before 1970 too: one second before the epoch gives the previous day and
  // 23:59:59.
  const auto days = floor<std::chrono::days>(local);
  const year_month_day date{days};
  const hh_mm_ss<seconds> clock{local - days};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = fraction.count(); nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, so -90 gives "-01:30".
    const auto magnitude = offset.count() < 0 ? -offset.count() : offset.count();
    out += fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

}  // namespace quop
