// ScopedTimeZone: sets the process's time zone (TZ) for its lifetime, so that a test can
// tell local time from UTC. Not for tests that run other threads meanwhile.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

class ScopedTimeZone {
 public:
  // `zone` in the POSIX form, e.g. "UTC0" or "XYZ-5:30" (five and a half hours ahead).
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testsupport
