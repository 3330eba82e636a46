/*
 * Appends formatted log records to a file and moves the file aside when it grows too large. Open
 * obtains the descriptor and the current size, and each write then keeps that size up to date, so
 * the decision to rotate needs no system call. Rotation closes, renames, reopens and then prunes
 * old backups. If the reopen fails, the descriptor stays at -1 and the next record tries again.
 */
#include "edgeapp/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "utils/posix_io.h"

namespace quop::edgeapp {
namespace {

namespace fs = std::filesystem;

// "2024-05-01T11-04-05.123": colons would trouble some tools, so the time uses dashes.
constexpr std::size_t kTimeLength = 23;

// O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs started by this process.
int openLog(const std::string& path) {
  return openRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Stem and extension of the log file's name: "app.log" -> "app", ".log".
std::pair<std::string, std::string> splitName(const std::string& path) {
  const fs::path name = fs::path(path).filename();
  return {name.stem().string(), name.extension().string()};
}

// Checks the shape only, not the ranges: "9999-99-99T99-99-99.999" passes.
bool isBackupTime(std::string_view text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kTimeLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(const std::string& path, std::size_t maxBytes,
                                                                  std::size_t maxBackups) {
  std::error_code ignored;
  // An error here is dropped because the open below fails in turn and reports it.
  if (const fs::path parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent, ignored);
  const int fd = openLog(path);
  if (fd < 0) return Fail(systemError("open", path, errno));
  struct stat info {};
  // Existing content counts towards the limit, so a restart goes on filling the same file.
  const std::size_t size = ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return std::make_shared<RotatingFileSink>(path, fd, size, maxBytes, maxBackups);
}

RotatingFileSink::RotatingFileSink(std::string path, int fd, std::size_t size, std::size_t maxBytes,
                                   std::size_t maxBackups)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups), fd_(fd), size_(size) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte line
  // rotates. The test for a nonempty file keeps an oversized record from rotating an empty one.
  if (size_ > 0 && size_ + line.size() > maxBytes_) rotate();
  // Reached when the reopen during a rotation failed; the record is given up with an exception if
  // the file still can't be opened.
  if (fd_ < 0) {
    fd_ = openLog(path_);
    if (fd_ < 0) throw spdlog::spdlog_ex(systemError("open", path_, errno).Text());
    size_ = 0;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the data. Counting what was really written keeps size_ right
    // even if a later round throws.
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex(systemError("write", path_, errno).Text());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
}

std::string RotatingFileSink::backupName() {
  using namespace std::chrono;
  // Names stay unique and ordered even for several rotations within one millisecond.
  auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  // If the last name used 500 ms and the clock now reads 500 or has been set back, this one uses
  // 501.
  if (now <= lastBackupTime_) now = lastBackupTime_ + milliseconds(1);
  lastBackupTime_ = now;

  const std::time_t seconds = static_cast<std::time_t>(now.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char time[32];
  // The layout must stay in step with isBackupTime and kTimeLength, or old backups would no longer
  // be recognised and removed.
  const std::size_t length = std::strftime(time, sizeof time, "%Y-%m-%dT%H-%M-%S", &utc);
  std::snprintf(time + length, sizeof time - length, ".%03d", static_cast<int>(now.count() % 1000));

  const auto [stem, ext] = splitName(path_);
  return (fs::path(path_).parent_path() / (stem + "-" + time + ext)).string();
}

void RotatingFileSink::rotate() {
  ::close(fd_);
  // The number may be reused by the system once closed, so it must not be closed or written to
  // again.
  fd_ = -1;
  // When the rename fails the file goes on growing rather than losing records.
  ::rename(path_.c_str(), backupName().c_str());
  fd_ = openLog(path_);
  if (fd_ >= 0) {
    struct stat info {};
    // The size is read afresh because after a failed rename this is still the old, full file.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  }
  removeOldBackups();
}

void RotatingFileSink::removeOldBackups() const {
  const auto [stem, ext] = splitName(path_);
  const std::string prefix = stem + "-";
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";

  std::vector<fs::path> backups;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // For "app.log" the length must be 4 + 23 + 4 = 31. The exact length also ensures that prefix,
    // time and extension don't overlap, and other files in the directory are left alone.
    if (name.size() != prefix.size() + kTimeLength + ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    if (!isBackupTime(std::string_view(name).substr(prefix.size(), kTimeLength))) continue;
    backups.push_back(it->path());
  }
  if (backups.size() <= maxBackups_) return;
  // The time in the names sorts them from oldest to newest.
  std::sort(backups.begin(), backups.end());
  // With five backups and a limit of three, indexes 0 and 1 go, the two oldest. A limit of zero
  // removes them all.
  for (std::size_t i = 0; i + maxBackups_ < backups.size(); ++i) fs::remove(backups[i], error);
}

}  // namespace quop::edgeapp
