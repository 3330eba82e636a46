// Waiting on one socket with a deadline and a cancel flag, in slices short enough that a
// cancel is seen within 200 ms.
#pragma once

#include <atomic>
#include <string_view>

#include "net/connection.h"
#include "quop/errors.h"

namespace quop::net {

// Returns once `fd` is ready for `events` (or reports an error or hang-up, which the next
// operation on it reveals). Fails with "<what>: timed out" (ErrorCode::TimedOut) at the
// deadline and "<what>: cancelled" (ErrorCode::Stopped) once `cancel` is set.
[[nodiscard]] Status waitForSocket(int fd, short events, Deadline deadline, const std::atomic<bool>* cancel,
                                   std::string_view what);

// "<what>: <text of errno value>".
[[nodiscard]] Error socketError(std::string_view what, int error);

}  // namespace quop::net
