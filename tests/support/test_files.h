// File helpers of tests: a private temporary directory and a file's permission bits.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in
// it when the object goes.
class TempDir {
 public:
  // `prefix` starts the directory's name ("vz-configs" -> /tmp/vz-configs-Ab12Cd).
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits (07777) of the file at `path`; fails the current test and answers
// 0 when it cannot be queried.
mode_t FileMode(const std::string& path);

}  // namespace testsupport
