#include "src/uplink/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/utils/drop_count.h"
#include "quop/utils/files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".batch";

std::optional<std::uint64_t> sequenceOf(const std::string& name) { return quop::SequenceInFileName(name, kSuffix); }

std::string nameOf(std::uint64_t sequence) { return fmt::format("{:020}{}", sequence, kSuffix); }

// A write that did not finish: "<name>.tmp" from earlier versions, "<name>.XXXXXX" from the
// atomic writer.
bool isUnfinishedWrite(std::string_view name) {
  return name.ends_with(".tmp") || name.find(std::string(kSuffix) + ".") != std::string_view::npos;
}

}  // namespace

Outbox::Outbox(std::string dir, OutboxLimits limits)
    : dir_(std::move(dir)), rejectedDir_((fs::path(dir_) / "rejected").string()), limits_(limits) {
  std::error_code error;
  fs::create_directories(rejectedDir_, error);
  if (error) spdlog::error("<outbox> Can't create {}: {}", rejectedDir_, error.message());
  recover();
}

std::string Outbox::pathOf(std::uint64_t sequence) const { return (fs::path(dir_) / nameOf(sequence)).string(); }

void Outbox::recover() {
  std::error_code error;
  std::lock_guard guard(mutex_);
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (isUnfinishedWrite(name)) {
      fs::remove(it->path(), error);
      error.clear();
      continue;
    }
    const auto sequence = sequenceOf(name);
    if (!sequence || !it->is_regular_file()) continue;
    const auto size = fs::file_size(it->path(), error);
    if (error) {
      error.clear();
      continue;
    }
    entries_.push_back(Entry{*sequence, size, std::nullopt});
    totalBytes_ += size;
  }
  std::ranges::sort(entries_, {}, &Entry::sequence);
  if (!entries_.empty()) {
    nextSequence_ = entries_.back().sequence + 1;
    spdlog::info("<outbox> {} batches wait from before the start", entries_.size());
  }
  waiting_ = entries_.size();
}

bool Outbox::writeDurably(std::uint64_t sequence, const quop::ByteBlock& bytes) {
  const std::string path = pathOf(sequence);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = quop::WriteFileAtomic(path, text, 0600);
  if (written) return true;
  spdlog::error("<outbox> Can't write batch to {}: {}", dir_, written.error().Text());
  // When only the folder's flush failed, the batch is under its name already and stays.
  return quop::FileExists(path);
}

bool Outbox::Push(quop::ByteBlock bytes) {
  std::uint64_t sequence;
  {
    std::lock_guard guard(mutex_);
    sequence = nextSequence_++;
  }
  // The write runs outside the lock, so the sender is never held up by the disk.
  const bool onDisk = writeDurably(sequence, bytes);
  const std::uint64_t size = bytes.size();

  std::lock_guard guard(mutex_);
  Entry entry{sequence, size, std::nullopt};
  if (!onDisk) {
    if (memoryBytes_ + size > limits_.memoryMaxBytes) {
      const std::uint64_t lost = quop::ReadingsInBatch(bytes);
      spdlog::error("<outbox> Batch dropped: the disk refused it and the memory bound is reached, {} readings lost",
                    lost);
      quop::CountDroppedMessages(lost);
      return false;
    }
    spdlog::error("<outbox> Batch kept in memory until the disk takes writes again");
    memoryBytes_ += size;
    entry.memory = std::move(bytes);
  }
  // Sequences are taken in order but writes may finish out of order: keep the list sorted.
  auto at = std::ranges::upper_bound(entries_, sequence, {}, &Entry::sequence);
  entries_.insert(at, std::move(entry));
  totalBytes_ += size;
  dropOldestBeyondBound();
  waiting_ = entries_.size();
  changed_.notify_all();
  return onDisk;
}

void Outbox::dropOldestBeyondBound() {
  const std::uint64_t other = otherBytes_ ? otherBytes_() : 0;
  while (totalBytes_ + other > limits_.maxBytes && entries_.size() > 1) {
    auto oldest = entries_.begin();
    quop::ByteBlock bytes;
    if (oldest->memory) {
      bytes = *oldest->memory;
    } else if (auto text = quop::ReadFile(pathOf(oldest->sequence))) {
      bytes.assign(text->begin(), text->end());
    }
    const std::uint64_t lost = quop::ReadingsInBatch(bytes);
    spdlog::error("<outbox> Outbox full ({} bytes at most): dropped the oldest batch, {} readings lost",
                  limits_.maxBytes, lost);
    quop::CountDroppedMessages(lost);
    eraseLocked(oldest);
  }
}

void Outbox::eraseLocked(std::deque<Entry>::iterator it) {
  if (it->memory) {
    memoryBytes_ -= it->size;
  } else {
    ::unlink(pathOf(it->sequence).c_str());
  }
  totalBytes_ -= it->size;
  entries_.erase(it);
  waiting_ = entries_.size();
}

std::optional<OutboxBatch> Outbox::Oldest(std::stop_token stop, std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto ready = [this] { return !entries_.empty(); };
    const bool found = maxWait == std::chrono::milliseconds::max() ? changed_.wait(lock, stop, ready)
                                                                    : changed_.wait_for(lock, stop, maxWait, ready);
    if (!found) return std::nullopt;
    Entry& oldest = entries_.front();
    if (oldest.memory) return OutboxBatch{oldest.sequence, *oldest.memory};
    auto text = quop::ReadFile(pathOf(oldest.sequence));
    if (text) return OutboxBatch{oldest.sequence, quop::ByteBlock(text->begin(), text->end())};
    spdlog::error("<outbox> Batch lost: {}", text.error().Text());
    eraseLocked(entries_.begin());
  }
}

void Outbox::Remove(std::uint64_t sequence) {
  std::lock_guard guard(mutex_);
  auto it = std::ranges::find(entries_, sequence, &Entry::sequence);
  if (it != entries_.end()) eraseLocked(it);
}

void Outbox::Reject(std::uint64_t sequence) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::ranges::find(entries_, sequence, &Entry::sequence);
    if (it == entries_.end()) return;
    const std::string target = (fs::path(rejectedDir_) / nameOf(sequence)).string();
    bool moved = false;
    if (it->memory) {
      moved = quop::WriteFileAtomic(target, std::string_view(reinterpret_cast<const char*>(it->memory->data()),
                                                             it->memory->size()),
                                    0600)
                  .has_value();
    } else {
      moved = ::rename(pathOf(sequence).c_str(), target.c_str()) == 0;
    }
    if (moved) {
      spdlog::error("<outbox> Batch refused by the endpoint, moved to {}", target);
      if (!it->memory) {
        totalBytes_ -= it->size;
        entries_.erase(it);
        waiting_ = entries_.size();
      } else {
        eraseLocked(it);
      }
    } else {
      spdlog::error("<outbox> Batch refused by the endpoint and can't be kept aside, {} readings lost",
                    it->memory ? quop::ReadingsInBatch(*it->memory) : 0);
      eraseLocked(it);
    }
  }
  trimRejected();
}

void Outbox::trimRejected() {
  std::error_code error;
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::uint64_t total = 0;
  for (fs::directory_iterator it(rejectedDir_, error), end; !error && it != end; it.increment(error)) {
    const auto sequence = sequenceOf(it->path().filename().string());
    if (!sequence) continue;
    std::error_code sizeError;
    total += fs::file_size(it->path(), sizeError);
    files.emplace_back(*sequence, it->path());
  }
  std::ranges::sort(files);
  for (const auto& [sequence, path] : files) {
    if (total <= limits_.rejectedMaxBytes) break;
    std::error_code sizeError;
    const auto size = fs::file_size(path, sizeError);
    if (fs::remove(path, sizeError)) {
      total -= size;
      spdlog::error("<outbox> Rejected batches beyond {} bytes: dropped {}", limits_.rejectedMaxBytes,
                    path.filename().string());
    }
  }
}

}  // namespace app
