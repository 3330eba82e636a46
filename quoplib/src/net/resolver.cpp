/*
 * Turns a host and port into a list of stream addresses while keeping the caller's wait bounded. A
 * numeric host is answered directly; a name goes to a detached thread that fills a shared Lookup
 * and signals it. The caller waits on that state in short slices, checking cancel and deadline
 * between them.
 */
#include "net/resolver.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace quop::net {
namespace {

constexpr std::chrono::milliseconds kCancelCheckEvery{200};

// Shared by the caller and the helper thread through a shared_ptr, so it stays alive for whichever
// finishes last.
struct Lookup {
  std::mutex mutex;  // guards the members below
  std::condition_variable finished;
  bool done = false;
  int code = 0;
  int error = 0;  // errno, for EAI_SYSTEM
  AddressInfo result;
};

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

Error lookupError(const std::string& host, int code, int error) {
  const std::string reason = code == EAI_SYSTEM ? std::generic_category().message(error) : ::gai_strerror(code);
  return Error(fmt::format("resolve {}: {}", host, reason));
}

}  // namespace

Result<AddressInfo> resolveAddresses(const std::string& host, std::uint16_t port, Deadline deadline,
                                     const std::atomic<bool>* cancel) {
  const std::string service = std::to_string(port);
  // With AI_NUMERICHOST no name lookup takes place, so this call does not wait on the network; a
  // failure sends the host to the lookup below.
  const addrinfo numeric = streamHints(AI_NUMERICHOST);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return AddressInfo(found);

  auto lookup = std::make_shared<Lookup>();
  try {
    // Host and service are captured by copy because the thread may outlive this call and its
    // arguments.
    std::thread([lookup, host, service] {
      pthread_setname_np(pthread_self(), "quop-resolve");
      const addrinfo hints = streamHints(0);
      addrinfo* answer = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
      const int error = errno;
      std::lock_guard lock(lookup->mutex);
      lookup->code = code;
      lookup->error = error;
      lookup->result.reset(answer);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: look up here, without the deadline.
    const addrinfo hints = streamHints(0);
    if (const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0) {
      return Fail(lookupError(host, code, errno));
    }
    return AddressInfo(found);
  }

  std::unique_lock lock(lookup->mutex);
  // Testing `done` under the lock covers a lookup that finished before the wait began, and
  // spurious wake-ups.
  while (!lookup->done) {
    if (cancel != nullptr && cancel->load()) return Fail(fmt::format("resolve {}: cancelled", host), ErrorCode::Stopped);
    const auto now = Clock::now();
    if (now >= deadline) return Fail(fmt::format("resolve {}: timed out", host), ErrorCode::TimedOut);
    // With 5 s left this waits at most 200 ms; with 50 ms left, 50 ms.
    lookup->finished.wait_until(lock, std::min(deadline, now + kCancelCheckEvery));
  }
  if (lookup->code != 0) return Fail(lookupError(host, lookup->code, lookup->error));
  return std::move(lookup->result);
}

}  // namespace quop::net
