#include "src/uplink/outbox.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/json/json_check.h"
#include "quop/utils/drop_count.h"
#include "quop/utils/files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".batch";
constexpr std::size_t kKeyBytes = 16;

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

// 128 bits from the kernel's random source (OpenSSL's generator should that fail).
std::string newKey() {
  unsigned char bytes[kKeyBytes];
  if (::getentropy(bytes, sizeof bytes) != 0 && RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return hexOf(bytes, sizeof bytes);
}

// The key of a batch file named before keys existed: the first 128 bits of the SHA-256 of
// its bytes, so every start finds the same key without writing anything.
std::string keyOfContent(const quop::ByteBlock& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < kKeyBytes) {
    return {};
  }
  return hexOf(digest, kKeyBytes);
}

bool isKey(std::string_view text) {
  return text.size() == 2 * kKeyBytes &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct BatchName {
  std::uint64_t sequence = 0;
  std::string key;  // empty for "<sequence>.batch"
};

// "<sequence>-<key>.batch" or the older "<sequence>.batch"; empty for any other name.
std::optional<BatchName> batchNameOf(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const std::size_t dash = stem.find('-');
  const std::string_view digits = stem.substr(0, dash);
  BatchName parsed;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.sequence);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (dash != std::string_view::npos) {
    if (!isKey(stem.substr(dash + 1))) return std::nullopt;
    parsed.key = stem.substr(dash + 1);
  }
  return parsed;
}

// The sequence of a file in "rejected/": a batch name, possibly with ".<n>" before ".batch"
// where the first choice was taken.
std::optional<std::uint64_t> setAsideSequenceOf(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), sequence);
  if (end == name.data() || error != std::errc()) return std::nullopt;
  return sequence;
}

std::string nameOf(std::uint64_t sequence, std::string_view key) {
  return fmt::format("{:020}-{}{}", sequence, key, kSuffix);
}

// A write that did not finish: "<name>.tmp" from earlier versions, "<name>.XXXXXX" from the
// atomic writer.
bool isUnfinishedWrite(std::string_view name) {
  return name.ends_with(".tmp") || name.find(std::string(kSuffix) + ".") != std::string_view::npos;
}

// Why `bytes` is not a gzip of a JSON array; empty when it is one, or the JSON null that
// the stream sends for an empty batch before its first report.
std::string damageOf(const quop::ByteBlock& bytes) {
  if (bytes.empty()) return "empty file";
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "the decompressor cannot be set up";
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string text;
  unsigned char out[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = out;
    stream.avail_out = sizeof out;
    rc = inflate(&stream, Z_NO_FLUSH);
    text.append(reinterpret_cast<const char*>(out), sizeof out - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_out != 0) break;  // no more input: cut short
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return rc == Z_BUF_ERROR ? "gzip data cut short" : "damaged gzip data";
  if (auto valid = quop::json::CheckJsonText(text); !valid) return valid.error().Text();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "not a JSON array";
  if (text[first] != '[' && text.compare(first, 4, "null") != 0) return "not a JSON array";
  return {};
}

// Renames `from` to `to` unless something exists at `to`. 0, or the errno value (EEXIST
// when `to` is taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Outbox::Outbox(std::string dir, OutboxLimits limits)
    : dir_(std::move(dir)), rejectedDir_((fs::path(dir_) / "rejected").string()), limits_(limits) {
  std::error_code error;
  fs::create_directories(rejectedDir_, error);
  if (error) spdlog::error("<outbox> Can't create {}: {}", rejectedDir_, error.message());
  recover();
}

std::string Outbox::pathOf(const Entry& entry) const { return (fs::path(dir_) / entry.name).string(); }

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
    const auto parsed = batchNameOf(name);
    if (!parsed || !it->is_regular_file()) continue;
    const auto size = fs::file_size(it->path(), error);
    if (error) {
      error.clear();
      continue;
    }
    entries_.push_back(Entry{parsed->sequence, parsed->key, name, size, std::nullopt});
    totalBytes_ += size;
  }
  std::ranges::sort(entries_, {}, &Entry::sequence);
  if (!entries_.empty()) {
    nextSequence_ = entries_.back().sequence + 1;
    spdlog::info("<outbox> {} batches wait from before the start", entries_.size());
  }
  // Numbers go on past what was set aside too, so a name is never given twice.
  error.clear();
  for (fs::directory_iterator it(rejectedDir_, error), end; !error && it != end; it.increment(error)) {
    if (const auto sequence = setAsideSequenceOf(it->path().filename().string())) {
      nextSequence_ = std::max(nextSequence_, *sequence + 1);
    }
  }
  waiting_ = entries_.size();
}

Stored Outbox::writeDurably(const std::string& name, const quop::ByteBlock& bytes) {
  const std::string path = (fs::path(dir_) / name).string();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = quop::WriteFileAtomic(path, text, 0600);

  std::lock_guard guard(mutex_);
  if (written) {
    writeFaults_.Worked();
    return Stored::OnDisk;
  }
  writeFaults_.Failed(fmt::format("Can't write batch to {}: {}", dir_, written.error().Text()));
  // The batch is under its name when only the folder's flush failed; a later flush that
  // works takes its name to the disk too. A flush that failed is never tried again here
  // and taken for done.
  return written.error().Code() == quop::ErrorCode::NotSynced ? Stored::NotSynced : Stored::NotOnDisk;
}

Stored Outbox::Push(quop::ByteBlock bytes) {
  std::uint64_t sequence;
  {
    std::lock_guard guard(mutex_);
    sequence = nextSequence_++;
  }
  const std::string key = newKey();
  const std::string name = nameOf(sequence, key);
  // The write runs outside the lock, so the sender is never held up by the disk.
  const Stored stored = writeDurably(name, bytes);
  const std::uint64_t size = bytes.size();

  std::lock_guard guard(mutex_);
  Entry entry{sequence, key, name, size, std::nullopt};
  if (stored == Stored::NotOnDisk) {
    if (memoryBytes_ + size > limits_.memoryMaxBytes) {
      const std::uint64_t lost = quop::ReadingsInBatch(bytes);
      spdlog::error("<outbox> Batch dropped: the disk refused it and the memory bound is reached, {} readings lost",
                    lost);
      quop::CountDroppedMessages(lost);
      return Stored::NotOnDisk;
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
  return stored;
}

void Outbox::dropOldestBeyondBound() {
  const std::uint64_t other = otherBytes_ ? otherBytes_() : 0;
  while (totalBytes_ + other > limits_.maxBytes && entries_.size() > 1) {
    auto oldest = entries_.begin();
    quop::ByteBlock bytes;
    if (oldest->memory) {
      bytes = *oldest->memory;
    } else if (auto text = quop::ReadFile(pathOf(*oldest))) {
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
    ::unlink(pathOf(*it).c_str());
  }
  totalBytes_ -= it->size;
  entries_.erase(it);
  waiting_ = entries_.size();
}

void Outbox::readLater(Entry& entry) const {
  const auto wait = std::min<std::chrono::milliseconds>(
      limits_.maxReadRetry, limits_.readRetry * (std::int64_t{1} << std::min(entry.readFailures, 20)));
  ++entry.readFailures;
  entry.readAgainAt = std::chrono::steady_clock::now() + wait;
}

std::deque<Outbox::Entry>::iterator Outbox::nextReadyLocked(std::chrono::steady_clock::time_point now) {
  return std::ranges::find_if(entries_, [now](const Entry& entry) { return entry.readAgainAt <= now; });
}

std::optional<OutboxBatch> Outbox::Oldest(std::stop_token stop, std::chrono::milliseconds maxWait) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = maxWait != std::chrono::milliseconds::max();
  const Clock::time_point deadline = bounded ? Clock::now() + maxWait : Clock::time_point::max();
  std::unique_lock lock(mutex_);
  while (true) {
    const auto ready = [this] { return nextReadyLocked(Clock::now()) != entries_.end(); };
    bool found;
    if (entries_.empty() && !bounded) {
      found = changed_.wait(lock, stop, ready);
    } else {
      // Wake for the end of the wait or the first back-off that ends, whichever comes first.
      Clock::time_point until = deadline;
      for (const Entry& entry : entries_) until = std::min(until, entry.readAgainAt);
      found = changed_.wait_until(lock, stop, until, ready);
      if (!found && !stop.stop_requested() && Clock::now() < deadline) continue;
    }
    if (!found) return std::nullopt;
    const auto it = nextReadyLocked(Clock::now());
    Entry& entry = *it;
    if (entry.memory) return OutboxBatch{entry.sequence, entry.key, *entry.memory};
    const std::string path = pathOf(entry);
    auto text = quop::ReadFile(path);
    if (!text) {
      if (!quop::FileExists(path)) {
        spdlog::error("<outbox> Batch lost: {}", text.error().Text());
        eraseLocked(it);
        continue;
      }
      readLater(entry);
      readFaults_.Failed(fmt::format("Can't read batch {}: {}; it stays and is read again later", path,
                                     text.error().Text()));
      continue;
    }
    entry.readFailures = 0;
    entry.readAgainAt = {};
    // The streak ends when no batch waits for another read.
    if (std::ranges::none_of(entries_, [](const Entry& e) { return e.readFailures > 0; })) readFaults_.Worked();
    quop::ByteBlock bytes(text->begin(), text->end());
    if (const std::string damage = damageOf(bytes); !damage.empty()) {
      if (entry.key.empty()) entry.key = keyOfContent(bytes);
      const std::string target = setAsideLocked(entry);
      if (target.empty()) {
        // It stays, never posted, and the move is tried again after the back-off.
        spdlog::error("<outbox> Batch {} is not a gzip of a JSON array ({}) and can't be set aside yet", path,
                      damage);
        readLater(entry);
      } else {
        spdlog::error("<outbox> Batch {} is not a gzip of a JSON array ({}): moved to {}, not posted", path, damage,
                      target);
        trimRejected();
      }
      continue;
    }
    if (entry.key.empty()) entry.key = keyOfContent(bytes);
    return OutboxBatch{entry.sequence, entry.key, std::move(bytes)};
  }
}

void Outbox::Remove(std::uint64_t sequence) {
  std::lock_guard guard(mutex_);
  auto it = std::ranges::find(entries_, sequence, &Entry::sequence);
  if (it != entries_.end()) eraseLocked(it);
}

std::string Outbox::setAsideLocked(const Entry& entry) {
  const std::string base =
      entry.key.empty() ? fmt::format("{:020}", entry.sequence) : fmt::format("{:020}-{}", entry.sequence, entry.key);
  std::string target;
  bool moved = false;
  // A name that is taken gets ".<n>": nothing set aside before is replaced.
  for (int attempt = 1; attempt <= 1000 && !moved; ++attempt) {
    target = (fs::path(rejectedDir_) /
              (attempt == 1 ? base + std::string(kSuffix) : fmt::format("{}.{}{}", base, attempt, kSuffix)))
                 .string();
    if (entry.memory) {
      if (quop::FileExists(target)) continue;
      auto written = quop::WriteFileAtomic(
          target, std::string_view(reinterpret_cast<const char*>(entry.memory->data()), entry.memory->size()), 0600);
      if (!written) {
        writeFaults_.Failed(fmt::format("Can't set a batch aside: {}", written.error().Text()));
        return {};
      }
      writeFaults_.Worked();
      moved = true;
      break;
    }
    const int error = renameNoReplace(pathOf(entry), target);
    if (error == EEXIST) continue;
    if (error != 0) {
      writeFaults_.Failed(fmt::format("Can't move batch {} to {}: {}", pathOf(entry), rejectedDir_,
                                      std::generic_category().message(error)));
      return {};
    }
    moved = true;
    if (auto synced = quop::SyncDirectory(rejectedDir_); !synced) {
      // The move is made; a power cut may bring the batch back to the outbox, to be tried again.
      writeFaults_.Failed(fmt::format("Can't write batch to {}: {}", rejectedDir_, synced.error().Text()));
    } else {
      writeFaults_.Worked();
    }
  }
  if (!moved) return {};
  auto it = std::ranges::find(entries_, entry.sequence, &Entry::sequence);
  if (it != entries_.end()) {
    if (it->memory) memoryBytes_ -= it->size;
    totalBytes_ -= it->size;
    entries_.erase(it);
    waiting_ = entries_.size();
  }
  return target;
}

void Outbox::Reject(std::uint64_t sequence) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::ranges::find(entries_, sequence, &Entry::sequence);
    if (it == entries_.end()) return;
    const std::uint64_t readings = it->memory ? quop::ReadingsInBatch(*it->memory) : 0;
    const std::string target = setAsideLocked(*it);
    if (!target.empty()) {
      spdlog::error("<outbox> Batch refused by the endpoint, moved to {}", target);
    } else {
      spdlog::error("<outbox> Batch refused by the endpoint and can't be kept aside, {} readings lost", readings);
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
    const auto sequence = setAsideSequenceOf(it->path().filename().string());
    if (!sequence) continue;
    // A file whose size can't be read counts for nothing, and is never dropped for room.
    std::error_code sizeError;
    const auto size = fs::file_size(it->path(), sizeError);
    if (sizeError) continue;
    total += size;
    files.emplace_back(*sequence, it->path());
  }
  std::ranges::sort(files);
  for (const auto& [sequence, path] : files) {
    if (total <= limits_.rejectedMaxBytes) break;
    std::error_code sizeError;
    const auto size = fs::file_size(path, sizeError);
    if (sizeError) continue;
    if (fs::remove(path, sizeError)) {
      total -= size;
      spdlog::error("<outbox> Rejected batches beyond {} bytes: dropped {}", limits_.rejectedMaxBytes,
                    path.filename().string());
    }
  }
}

}  // namespace app
