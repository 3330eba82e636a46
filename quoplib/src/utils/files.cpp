/*
 * Wraps POSIX file calls in helpers that report failures with the operation, the path and the
 * system's text. Fd owns each descriptor, while writeAll and copyAll loop over short transfers and
 * signal interruptions. WriteFile and CopyFile change the destination in place, whereas
 * WriteFileAtomic fills a temporary file, renames it over the target and ends with SyncDirectory.
 */
#include "quop/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "utils/posix_io.h"

namespace quop {
namespace {

// Closes the descriptor when it goes out of scope; errors from closing are not reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the result.
  int closeNow() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: on Linux the descriptor is released anyway, and a second
    // close in the destructor could hit one that another thread has just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes all of `data`; 0 on success, else the errno value.
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only a part: if 60 of 100 bytes are accepted, the next pass offers the other
    // 40.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies everything from `in` to `out`; 0 on success, else the errno value and which side failed.
int copyAll(int in, int out, bool& readFailed) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      return errno;
    }
    if (const int error = writeAll(out, buffer, static_cast<std::size_t>(n)); error != 0) {
      readFailed = false;
      return error;
    }
  }
}

}  // namespace

// Symbolic links are followed, so a dangling link counts as missing. Other stat errors, such as
// EACCES, count as existing: a path that can't be examined is not taken for absent.
bool FileExists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR: a leading part of the path is a file, so nothing can exist there.
    return errno != ENOENT && errno != ENOTDIR;
  }
  return !S_ISDIR(info.st_mode);
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  struct stat info {};
  // lstat doesn't follow links, so a symbolic link is refused as a source even when it leads to a
  // regular file.
  if (::lstat(src.c_str(), &info) != 0) return Fail(systemError("stat", src, errno));
  if (!S_ISREG(info.st_mode)) return Fail(src + " is not a regular file");

  // O_NOFOLLOW and the second check keep a source swapped after the check from being
  // followed or from blocking the open (a named pipe).
  Fd in(openRetrying(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return Fail(systemError("open", src, errno));
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Fail(src + " is not a regular file");
  }

  // O_EXCL tells whether this call creates `dst`, since only a file created here is removed after
  // a failed copy. An existing one is truncated by the second open and keeps its permissions;
  // `mode` applies to new files, less the umask.
  bool created = true;
  int fd = openRetrying(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = openRetrying(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (fd < 0) return Fail(systemError("open", dst, errno));
  Fd out(fd);

  bool readFailed = false;
  if (const int error = copyAll(in.get(), out.get(), readFailed); error != 0) {
    if (created) {
      out.closeNow();
      ::unlink(dst.c_str());
    }
    return Fail(systemError(readFailed ? "read" : "write", readFailed ? src : dst, error));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd in(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(systemError("open", path, errno));
  std::string data;
  char buffer[64 * 1024];
  // Reading until 0 needs no size from stat, so files that report size 0, as many in /proc do, are
  // read in full.
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("read", path, errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// The old content is gone once the open succeeds, so a later failure can leave a partial file;
// WriteFileAtomic keeps the old file until its rename.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd out(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.valid()) return Fail(systemError("open", path, errno));
  if (const int error = writeAll(out.get(), data.data(), data.size()); error != 0) {
    return Fail(systemError("write", path, error));
  }
  // A failing close can be the first report of a write that did not reach the disk.
  if (out.closeNow() != 0) return Fail(systemError("close", path, errno));
  return {};
}

// Makes a rename in `dir` durable, because fsync on a file need not cover its directory entry.
Status SyncDirectory(const std::string& dir) {
  Fd fd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(systemError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(systemError("fsync", dir, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // "a.json" has no parent and gives "."; "/data/a.json" gives "/data".
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  // The temporary file sits beside the target because rename can't cross file systems. mkostemp
  // fills in the six X in place, so `temp` then holds the real name.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(systemError("create", temp, errno));
  Fd out(fd);
  // `error` is passed by value, so the errno of the failed step survives the unlink.
  const auto failed = [&](std::string_view step, int error) {
    ::unlink(temp.c_str());
    return Fail(systemError(step, path, error));
  };
  // mkostemp creates the file with mode 0600; fchmod sets `mode` exactly, without the umask.
  if (::fchmod(out.get(), mode) != 0) return failed("chmod", errno);
  if (const int error = writeAll(out.get(), data.data(), data.size()); error != 0) return failed("write", error);
  // The data must be on disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(out.get()) != 0) return failed("fsync", errno);
  if (out.closeNow() != 0) return failed("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  // The new file is already in place here; NotSynced sets this case apart from failures that leave
  // the old file.
  if (auto synced = SyncDirectory(dir); !synced) return Fail(Error(synced.error().Text(), ErrorCode::NotSynced));
  return {};
}

std::optional<std::uint64_t> SequenceInFileName(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - suffix.size());
  std::uint64_t sequence = 0;
  // from_chars accepts no sign or blank here, and `end` must reach the end of the digits. With the
  // suffix ".msg", "0042.msg" gives 42, while "42a.msg", ".msg" and numbers beyond 64 bits give
  // nullopt.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return sequence;
}

}  // namespace quop
