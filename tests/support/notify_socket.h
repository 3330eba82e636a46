// NotifySocket: a stand-in for the service manager's notification socket. It binds a
// unix datagram socket in a private temporary directory; a process that finds its path
// in NOTIFY_SOCKET sends its notifications there. It may instead bind an abstract name,
// which NOTIFY_SOCKET writes with a leading '@'.
//
//   testsupport::NotifySocket socket;
//   testsupport::ScopedEnv env("NOTIFY_SOCKET", socket.Path());
//   auto message = socket.Receive(std::chrono::seconds(5));  // "READY=1"
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/test_files.h"

namespace testsupport {

class NotifySocket {
 public:
  enum class Name { Path, Abstract };
  // Throws std::runtime_error when the socket cannot be bound.
  explicit NotifySocket(Name name = Name::Path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  // The next datagram, or none when nothing arrived within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

  // Receives until a datagram that contains `text` arrives, at most until `timeout` has
  // passed; every datagram received on the way is appended to `seen` when given.
  std::optional<std::string> ReceiveContaining(const std::string& text, std::chrono::milliseconds timeout,
                                               std::string* seen = nullptr);

 private:
  TempDir dir_{"vz-notify"};
  std::string path_;
  int fd_ = -1;
};

// Sets an environment variable for the life of the object (and so for children started
// meanwhile), then restores it. Set it before starting threads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace testsupport
