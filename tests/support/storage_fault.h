// StorageFault: makes this process's own calls of open(2), read(2), write(2) or fsync(2)
// fail with a chosen errno for the files whose path matches, as a failing flash card would.
//
// The calls are taken over by definitions in this test executable (they come first in
// symbol lookup); every call that no fault matches goes on to the C library. For the calls
// on a descriptor, the path is the descriptor's own (/proc/self/fd). One fault at a time;
// it ends with the object. Any thread may make the calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

class StorageFault {
 public:
  // `call` is "open", "read", "write" or "fsync"; the next `times` calls (all of them when
  // negative) of it on a path for which `matches` is true fail with `error`.
  StorageFault(std::string call, std::function<bool(const std::string& path)> matches, int error, int times = -1);
  ~StorageFault();
  StorageFault(const StorageFault&) = delete;
  StorageFault& operator=(const StorageFault&) = delete;

  // Calls that failed so far.
  std::size_t Hits() const;
};

}  // namespace testsupport
