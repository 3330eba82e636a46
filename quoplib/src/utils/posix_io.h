// Small helpers over POSIX file calls shared by the file helpers and the log file sink.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "quop/errors.h"

namespace quop {

// "<operation> <path>: <the system's text for error>", e.g. "open /x: No such file or directory".
Error systemError(std::string_view operation, const std::string& path, int error);

// open(2), repeated while it is interrupted by a signal; the descriptor or -1 with errno set.
int openRetrying(const char* path, int flags, mode_t mode = 0);

}  // namespace quop
