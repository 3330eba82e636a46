/*
 * Builds error texts from errno values and opens files despite signal interruptions. systemError
 * takes the errno value as an argument, so its own string work can't disturb it.
 */
#include "utils/posix_io.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace quop {

Error systemError(std::string_view operation, const std::string& path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(error);
  return Error(std::move(text));
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace quop
