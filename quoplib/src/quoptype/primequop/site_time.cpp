/*
 * Reads an RFC 3339 timestamp into a UTC time, a fraction of a second and an offset, and writes it
 * back. ParseSiteTime takes the date and time of day from fixed columns, then walks the variable
 * rest with pos. The offset is kept beside the UTC time so that FormatSiteTime can give the local
 * time again.
 */
#include "quop/quoptype/primequop/site_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "utils/rfc3339.h"

namespace quop::primequop {
namespace {

using namespace std::chrono;

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> readDigits(std::string_view text, std::size_t pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A position past the end gives false, so text that is too short fails a check and is not read
// beyond its end.
bool charAt(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

}  // namespace

Result<SiteTime> ParseSiteTime(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: {}", text, reason));
  };

  const auto yearValue = readDigits(text, 0, 4);
  const auto monthValue = readDigits(text, 5, 2);
  const auto dayValue = readDigits(text, 8, 2);
  if (!yearValue || !charAt(text, 4, '-') || !monthValue || !charAt(text, 7, '-') || !dayValue) {
    return fail("bad date");
  }
  const year_month_day date{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                            day{static_cast<unsigned>(*dayValue)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused here although its digits are
  // well formed.
  if (!date.ok()) return fail("date out of range");

  if (!(charAt(text, 10, 'T') || charAt(text, 10, 't'))) return fail("missing T");
  const auto hourValue = readDigits(text, 11, 2);
  const auto minuteValue = readDigits(text, 14, 2);
  const auto secondValue = readDigits(text, 17, 2);
  if (!hourValue || !charAt(text, 13, ':') || !minuteValue || !charAt(text, 16, ':') || !secondValue) {
    return fail("bad time of day");
  }
  if (*hourValue > 23 || *minuteValue > 59 || *secondValue > 59) return fail("time of day out of range");

  // The index just after the seconds: 2024-03-05T07:08:09 has 19 characters.
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (charAt(text, pos, '.')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("empty fraction of a second");
    // Scales the digits read to nanoseconds: ".25" gives 25 from two digits, and seven
    // multiplications by ten make it 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  minutes offset{0};
  if (charAt(text, pos, 'Z') || charAt(text, pos, 'z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    // The sign covers hours and minutes together: -03:30 gives -(3 * 60 + 30) = -210 minutes.
    const int sign = text[pos] == '-' ? -1 : 1;
    const auto offsetHours = readDigits(text, pos + 1, 2);
    const auto offsetMinutes = readDigits(text, pos + 4, 2);
    if (!offsetHours || !charAt(text, pos + 3, ':') || !offsetMinutes) return fail("bad offset");
    if (*offsetHours > 23 || *offsetMinutes > 59) return fail("offset out of range");
    offset = minutes{sign * (*offsetHours * 60 + *offsetMinutes)};
    pos += 6;
  } else {
    return fail("missing offset");
  }
  if (pos != text.size()) return fail("extra text after the offset");

  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 is
  // stored as 08:00:00 UTC.
  const auto local = sys_days{date} + hours{*hourValue} + minutes{*minuteValue} + seconds{*secondValue};
  return SiteTime{local - offset, nanoseconds{nanos}, offset};
}

std::string FormatSiteTime(const SiteTime& time) {
  return FormatRfc3339(time.utc + time.offset, time.fraction, time.offset);
}

}  // namespace quop::primequop
