// RotatingFileSink: an spdlog sink that appends records to a file and rotates it by size.
//
// When a record would take the file past `maxBytes`, the file is renamed to
// "<stem>-<UTC time><ext>" beside it (for "app.log": "app-2024-05-01T11-04-05.123.log")
// and a new file is started; of the rotated files only the `maxBackups` newest are kept.
// A record larger than `maxBytes` is written on its own into a fresh file. Rotated files
// are not compressed and have no age limit. Records are written unbuffered.
//
// spdlog calls the sink under its own lock, from whatever thread logs.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "quop/errors.h"

namespace quop::edgeapp {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creates, mode 0640 before the file-creation mask) the log file for appending;
  // creates missing parent directories. Fails when the file cannot be opened.
  [[nodiscard]] static Result<std::shared_ptr<RotatingFileSink>> Open(const std::string& path, std::size_t maxBytes,
                                                         std::size_t maxBackups);
  ~RotatingFileSink() override;

  RotatingFileSink(std::string path, int fd, std::size_t size, std::size_t maxBytes, std::size_t maxBackups);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void rotate();
  void removeOldBackups() const;
  std::string backupName();

  const std::string path_;
  const std::size_t maxBytes_;
  const std::size_t maxBackups_;
  // Guarded by the base class's mutex_.
  int fd_;
  std::size_t size_;
  std::chrono::milliseconds lastBackupTime_{0};
};

}  // namespace quop::edgeapp
