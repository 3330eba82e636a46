/*
 * Replaces the C library's file calls with wrappers that can fail on demand. Each wrapper first
 * reads the armed flag; only when it is set does it work out the path and ask failureFor, which
 * decides under the mutex. Otherwise the call goes to the real function found through dlsym. The
 * fault is a single global record that a StorageFault object fills and clears, so a second object
 * would overwrite the first.
 */
#include "tests/support/storage_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

namespace testsupport {
namespace {

struct Fault {
  std::string call;
  std::function<bool(const std::string&)> matches;
  int error = 0;
  int left = 0;  // negative: no end
  std::size_t hits = 0;
};

// Lets calls skip the lock and the path lookup while no fault is set.
std::atomic<bool> armed{false};
std::mutex faultMutex;  // guards fault
Fault fault;

std::string pathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink adds no terminating zero, so the length comes from its result. A failed lookup gives
  // an empty path.
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The errno to fail `call` on `path` with, or 0 to let it through.
int failureFor(const char* call, const std::string& path) {
  // The predicate runs with this lock held, so it must not make any of the replaced calls itself:
  // they would lock the same mutex again.
  std::lock_guard guard(faultMutex);
  if (fault.call != call || fault.left == 0 || !fault.matches(path)) return 0;
  // With times 2, two matching calls fail and left stops at 0, which lets later ones through; a
  // negative count is never lowered.
  if (fault.left > 0) --fault.left;
  ++fault.hits;
  return fault.error;
}

template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT looks past this executable's own definition; calling the name directly would lead
  // back into the wrapper.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using OpenCall = int (*)(const char*, int, ...);

int openWith(OpenCall real, const char* path, int flags, mode_t mode) {
  if (armed.load(std::memory_order_acquire)) {
    if (const int error = failureFor("open", path); error != 0) {
      errno = error;
      return -1;
    }
  }
  return real(path, flags, mode);
}

mode_t modeOf(int flags, va_list args) {
  // The mode argument exists only when a file may be created, so it is read only then. O_TMPFILE
  // consists of several bits and needs the full comparison. The value is fetched as int because
  // variadic arguments are promoted.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

StorageFault::StorageFault(std::string call, std::function<bool(const std::string&)> matches, int error, int times) {
  std::lock_guard guard(faultMutex);
  fault = Fault{std::move(call), std::move(matches), error, times, 0};
  armed = true;
}

StorageFault::~StorageFault() {
  // Disarmed first so that new calls pass straight through. One already past the flag check finds
  // an empty call name, which equals none, and so never reaches the empty predicate.
  armed = false;
  std::lock_guard guard(faultMutex);
  fault = Fault{};
}

std::size_t StorageFault::Hits() const {
  std::lock_guard guard(faultMutex);
  return fault.hits;
}

}  // namespace testsupport

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = testsupport::modeOf(flags, args);
  va_end(args);
  static const auto real = testsupport::next<testsupport::OpenCall>("open");
  return testsupport::openWith(real, path, flags, mode);
}

// A separate symbol with its own real function, but a fault for "open" covers both.
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = testsupport::modeOf(flags, args);
  va_end(args);
  static const auto real = testsupport::next<testsupport::OpenCall>("open64");
  return testsupport::openWith(real, path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (testsupport::armed.load(std::memory_order_acquire)) {
    if (const int error = testsupport::failureFor("read", testsupport::pathOfDescriptor(fd)); error != 0) {
      errno = error;
      return -1;
    }
  }
  static const auto real = testsupport::next<ssize_t (*)(int, void*, size_t)>("read");
  return real(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (testsupport::armed.load(std::memory_order_acquire)) {
    if (const int error = testsupport::failureFor("write", testsupport::pathOfDescriptor(fd)); error != 0) {
      errno = error;
      return -1;
    }
  }
  static const auto real = testsupport::next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buffer, size);
}

int fsync(int fd) {
  if (testsupport::armed.load(std::memory_order_acquire)) {
    if (const int error = testsupport::failureFor("fsync", testsupport::pathOfDescriptor(fd)); error != 0) {
      errno = error;
      return -1;
    }
  }
  static const auto real = testsupport::next<int (*)(int)>("fsync");
  return real(fd);
}

}  // extern "C"
