// SiteTime: a point in time as the core service writes it, in RFC 3339 text with the
// writer's UTC offset.
//
// The offset is kept so that a time is written back as it was read: the same wall-clock
// time and offset ("Z" for a zero offset), with a fraction of a second only when it is not
// zero and without trailing zeros ("2023-04-05T06:07:08.5+02:00"). The default value is
// the zero time, 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quop/errors.h"
#include "quop/json/record.h"

namespace quop::primequop {

struct SiteTime {
  // Whole seconds in UTC and the fraction apart: nanoseconds since 1970 do not reach
  // the years 1 to 9999.
  std::chrono::sys_seconds utc = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
  std::chrono::nanoseconds fraction{0};  // 0 to 999,999,999
  std::chrono::minutes offset{0};

  bool IsZero() const noexcept { return *this == SiteTime{}; }

  friend bool operator==(const SiteTime&, const SiteTime&) = default;
};

// Fails with "parsing time \"TEXT\" as RFC 3339: REASON" on anything but one RFC 3339
// date-time (four-digit year, valid calendar date, seconds below 60, offset below 24 h).
[[nodiscard]] Result<SiteTime> ParseSiteTime(std::string_view text);

// The RFC 3339 text of `time` in its own offset.
std::string FormatSiteTime(const SiteTime& time);

}  // namespace quop::primequop

namespace quop::json {

template <>
struct JsonCodec<primequop::SiteTime> {
  static void Write(JsonWriter& w, const primequop::SiteTime& v) { w.String(primequop::FormatSiteTime(v)); }
  [[nodiscard]] static Status Read(const JsonNode& node, primequop::SiteTime& v) {
    if (node.IsNull()) return {};
    auto text = node.GetString();
    if (!text) return Fail(text.error());
    auto time = primequop::ParseSiteTime(*text);
    if (!time) return Fail(time.error());
    v = *time;
    return {};
  }
  static bool IsEmpty(const primequop::SiteTime& v) { return v.IsZero(); }
};

}  // namespace quop::json
