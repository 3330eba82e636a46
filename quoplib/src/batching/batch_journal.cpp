#include "quop/batching/batch_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/json/json_check.h"
#include "quop/utils/files.h"

namespace quop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuffix = ".json";
constexpr std::size_t kRetainedPendingBytes = 256 * 1024;

// Sequences start at 1: 0 stands for no segment.
std::optional<std::uint64_t> sequenceOf(const std::string& name) {
  const auto sequence = SequenceInFileName(name, kSuffix);
  return sequence == 0u ? std::nullopt : sequence;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<BatchJournal>> BatchJournal::Open(std::string dir, std::chrono::milliseconds syncInterval) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Fail(fmt::format("can't create {}: {}", dir, error.message()));
  if (!fs::is_directory(dir, error)) return Fail(fmt::format("{} is not a folder", dir));
  std::shared_ptr<BatchJournal> journal(new BatchJournal(std::move(dir), syncInterval));
  journal->syncer_ = std::jthread([raw = journal.get()](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "quop-journal");
    raw->syncLoop(stop);
  });
  return journal;
}

BatchJournal::BatchJournal(std::string dir, std::chrono::milliseconds syncInterval)
    : dir_(std::move(dir)), syncInterval_(syncInterval) {}

BatchJournal::~BatchJournal() {
  syncer_.request_stop();
  if (syncer_.joinable()) syncer_.join();
  std::lock_guard guard(mutex_);
  writeLocked();
  for (auto& segment : sealed_) {
    if (segment.dirty) ::fdatasync(segment.fd);
    ::close(segment.fd);
  }
  if (open_.fd >= 0) {
    if (open_.dirty) ::fdatasync(open_.fd);
    ::close(open_.fd);
  }
  if (newFile_) (void)SyncDirectory(dir_);
}

std::string BatchJournal::pathOf(std::uint64_t sequence) const {
  return (fs::path(dir_) / fmt::format("{:020}{}", sequence, kSuffix)).string();
}

std::vector<BatchJournal::Recovered> BatchJournal::Recover() {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::error_code error;
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    const auto sequence = sequenceOf(it->path().filename().string());
    if (sequence && it->is_regular_file()) files.emplace_back(*sequence, it->path());
  }
  std::ranges::sort(files);

  std::vector<Recovered> recovered;
  std::lock_guard guard(mutex_);
  for (const auto& [sequence, path] : files) {
    nextSequence_ = std::max(nextSequence_, sequence + 1);
    auto text = ReadFile(path.string());
    if (!text) {
      spdlog::error("<journal> Unfinished batch can't be read: {}", text.error().Text());
      continue;
    }
    Recovered batch{sequence, "[", 0};
    std::string_view rest = *text;
    std::size_t dropped = 0;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (!json::CheckJsonText(line)) {
        dropped += line.size() + 1;
        continue;
      }
      if (batch.messages++ > 0) batch.batchText += ',';
      batch.batchText += line;
    }
    if (!rest.empty()) {
      spdlog::error("<journal> Dropped a torn last record of {} bytes from {}", rest.size(), path.filename().string());
    }
    if (dropped > 0) {
      spdlog::error("<journal> Dropped {} bytes of records that are not JSON from {}", dropped,
                    path.filename().string());
    }
    if (batch.messages == 0) {
      fs::remove(path, error);
      continue;
    }
    batch.batchText += ']';
    bytes_ += text->size();
    sizes_[sequence] = text->size();
    recovered.push_back(std::move(batch));
  }
  return recovered;
}

void BatchJournal::Append(std::string_view json) {
  std::lock_guard guard(mutex_);
  pending_.append(json);
  pending_ += '\n';
}

void BatchJournal::Write() {
  std::lock_guard guard(mutex_);
  writeLocked();
}

bool BatchJournal::openSegmentLocked() {
  const std::uint64_t sequence = nextSequence_;
  const int fd = ::open(pathOf(sequence).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    reportFailureLocked("can't create a batch file", errno);
    return false;
  }
  ++nextSequence_;
  open_ = Segment{sequence, fd, false};
  sizes_[sequence] = 0;
  newFile_ = true;
  return true;
}

void BatchJournal::writeLocked() {
  if (pending_.empty()) return;
  if (open_.fd < 0 && !openSegmentLocked()) {
    pending_.clear();
    return;
  }
  if (!writeAll(open_.fd, pending_)) {
    reportFailureLocked("can't write the batch file", errno);
  } else {
    if (failing_) spdlog::info("<journal> Batch file writes work again");
    failing_ = false;
  }
  // Bytes that did not make it are at least counted: the file holds some of them.
  bytes_ += pending_.size();
  sizes_[open_.sequence] += pending_.size();
  pending_.clear();
  // A read of large messages leaves no large buffer behind.
  if (pending_.capacity() > kRetainedPendingBytes) pending_.shrink_to_fit();
  if (!open_.dirty) {
    open_.dirty = true;
    wake_.notify_all();
  }
}

void BatchJournal::reportFailureLocked(const char* what, int error) {
  if (failing_) return;
  failing_ = true;
  spdlog::error("<journal> {} in {}: {}; the open batch is kept in memory only", what, dir_, std::strerror(error));
}

std::uint64_t BatchJournal::Seal() {
  std::lock_guard guard(mutex_);
  writeLocked();
  if (open_.fd < 0) return 0;
  const std::uint64_t sequence = open_.sequence;
  sealed_.push_back(open_);
  open_ = Segment{};
  wake_.notify_all();
  return sequence;
}

void BatchJournal::Release(std::uint64_t segment) {
  if (segment == 0) return;
  std::lock_guard guard(mutex_);
  for (auto& sealed : sealed_) {
    if (sealed.sequence == segment) sealed.dirty = false;  // no sync needed any more
  }
  if (auto size = sizes_.find(segment); size != sizes_.end()) {
    bytes_ -= size->second;
    sizes_.erase(size);
  }
  ::unlink(pathOf(segment).c_str());
}

std::uint64_t BatchJournal::Bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_ + pending_.size();
}

void BatchJournal::syncLoop(const std::stop_token& stop) {
  auto lastSync = Clock::now() - syncInterval_;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!sealed_.empty()) {
      // A cut batch: synced at once (unless already released), then closed.
      std::vector<Segment> sealed = std::move(sealed_);
      sealed_.clear();
      const bool syncFolder = std::exchange(newFile_, false);
      lock.unlock();
      for (const auto& segment : sealed) {
        if (segment.dirty) ::fdatasync(segment.fd);
        ::close(segment.fd);
      }
      if (syncFolder) (void)SyncDirectory(dir_);
      lock.lock();
      continue;
    }
    if (open_.dirty) {
      const auto due = lastSync + syncInterval_;
      if (Clock::now() >= due) {
        const int fd = open_.fd;
        open_.dirty = false;
        const bool syncFolder = std::exchange(newFile_, false);
        lock.unlock();
        // The descriptor stays open meanwhile: only this task closes segments.
        ::fdatasync(fd);
        if (syncFolder) (void)SyncDirectory(dir_);
        lastSync = Clock::now();
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, stop, due, [this] { return !sealed_.empty(); });
    } else {
      wake_.wait(lock, stop, [this] { return !sealed_.empty() || open_.dirty; });
    }
  }
}

}  // namespace quop
