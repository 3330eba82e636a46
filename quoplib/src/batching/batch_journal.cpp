#include "quop/batching/batch_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quop/json/json_reader.h"
#include "quop/utils/files.h"

namespace quop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuffix = ".jz";
// A segment written anew after a failed sync, until it is renamed over the segment.
constexpr std::string_view kRewriteSuffix = ".jz.new";
// A released segment file kept for a new segment to take over.
constexpr std::string_view kSpareSuffix = ".spare";
// Segments of the older form: the lines as they are.
constexpr std::string_view kLegacySuffix = ".json";
constexpr std::string_view kLegacyRewriteSuffix = ".json.new";
constexpr std::array<char, 64 * 1024> kZeros{};
// Bytes a sync writes above which blocks are allocated ahead rather than written with zeros:
// about what a commit of the file system's journal writes.
constexpr std::uint64_t kFastFlowBytes = 16 * 1024;

// Sequences start at 1: 0 stands for no segment.
std::optional<std::uint64_t> sequenceOf(const std::string& name, std::string_view suffix) {
  const auto sequence = SequenceInFileName(name, suffix);
  return sequence == 0u ? std::nullopt : sequence;
}

int fsyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

// Writes all of `bytes` at `offset`; `done` counts what reached the file. False with errno
// set when a write fails.
bool writeAt(const BatchJournal::DiskCalls& calls, int fd, std::string_view bytes, std::size_t offset,
             std::size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n = calls.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A line the stream wrote: a message object, which always has its type and uid.
bool isReportRecord(std::string_view line) {
  auto document = json::ParseJson(line);
  if (!document || document->Root().kind() != json::JsonNode::Kind::Object) return false;
  bool type = false;
  bool uid = false;
  for (const auto& [key, value] : document->Root().Members()) {
    const bool text = value.kind() == json::JsonNode::Kind::String;
    if (key == "type") type = text;
    if (key == "uid") uid = text;
  }
  return type && uid;
}

std::string_view plural(std::size_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

// What recovery found in a segment's text besides its report records.
struct Dropped {
  std::size_t zeroBytes = 0;
  std::size_t zeroRuns = 0;
  std::size_t notRecords = 0;
  std::size_t notRecordBytes = 0;
  std::size_t tornBytes = 0;  // a last record without its line end
};

// Adds the report records of `text` to the JSON array `batch` (without its closing
// bracket); returns how many.
std::size_t takeRecords(std::string_view text, std::string& batch, Dropped& dropped) {
  std::size_t records = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.front() == '\0') {
      const auto run = std::min(rest.find_first_not_of('\0'), rest.size());
      dropped.zeroBytes += run;
      ++dropped.zeroRuns;
      rest.remove_prefix(run);
      continue;
    }
    const auto end = rest.find_first_of(std::string_view("\n\0", 2));
    if (end == std::string_view::npos) break;  // the torn last record
    const std::string_view line = rest.substr(0, end);
    if (rest[end] == '\0') {
      // Zeros cut the record short: the rest of it was never written.
      ++dropped.notRecords;
      dropped.notRecordBytes += line.size();
      rest.remove_prefix(end);
      continue;
    }
    rest.remove_prefix(end + 1);
    if (!isReportRecord(line)) {
      ++dropped.notRecords;
      dropped.notRecordBytes += line.size() + 1;
      continue;
    }
    if (records++ > 0) batch += ',';
    batch += line;
  }
  dropped.tornBytes = rest.size();
  return records;
}

void logDropped(const Dropped& dropped, const std::string& name) {
  if (dropped.tornBytes > 0) {
    spdlog::error("<journal> Dropped a torn last record of {} bytes from {}", dropped.tornBytes, name);
  }
  if (dropped.zeroRuns > 0) {
    spdlog::error("<journal> Dropped {} zero bytes in {} {} from {}", dropped.zeroBytes, dropped.zeroRuns,
                  plural(dropped.zeroRuns, "run", "runs"), name);
  }
  if (dropped.notRecords > 0) {
    spdlog::error("<journal> Dropped {} {} of {} bytes that are not report records from {}", dropped.notRecords,
                  plural(dropped.notRecords, "line", "lines"), dropped.notRecordBytes, name);
  }
}

}  // namespace

BatchJournal::DiskCalls BatchJournal::DiskCalls::System() {
  return DiskCalls{
      [](int fd, const void* data, std::size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); },
      [](int fd) { return ::fdatasync(fd); }, fsyncFolder};
}

Result<std::shared_ptr<BatchJournal>> BatchJournal::Open(std::string dir, std::chrono::milliseconds syncInterval,
                                                         DiskCalls calls) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Fail(fmt::format("can't create {}: {}", dir, error.message()));
  if (!fs::is_directory(dir, error)) return Fail(fmt::format("{} is not a folder", dir));
  std::shared_ptr<BatchJournal> journal(new BatchJournal(std::move(dir), syncInterval, std::move(calls)));
  journal->syncer_ = std::jthread([raw = journal.get()](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "quop-journal");
    raw->syncLoop(stop);
  });
  return journal;
}

BatchJournal::BatchJournal(std::string dir, std::chrono::milliseconds syncInterval, DiskCalls calls)
    : dir_(std::move(dir)), syncInterval_(syncInterval), calls_(std::move(calls)) {}

BatchJournal::~BatchJournal() {
  syncer_.request_stop();
  if (syncer_.joinable()) syncer_.join();
  std::unique_lock lock(mutex_);
  // A failed sync is followed by a rewrite in the next pass; a second pass gives it its try.
  for (int pass = 0; pass < 2; ++pass) {
    syncPass(lock, true);
    if (!outstandingLocked() && sealed_.empty()) break;
  }
  for (const int fd : retired_) ::close(fd);
  for (const auto& [sequence, segment] : sealed_) {
    if (segment.fd >= 0) ::close(segment.fd);
  }
  if (open_.fd >= 0) ::close(open_.fd);
}

// After a failure the next try waits at least a second, also where every write is synced.
std::chrono::milliseconds BatchJournal::retryInterval() const {
  return std::max<std::chrono::milliseconds>(syncInterval_, std::chrono::seconds(1));
}

std::string BatchJournal::nameOf(std::uint64_t sequence) const { return fmt::format("{:020}{}", sequence, kSuffix); }

std::string BatchJournal::pathOf(std::uint64_t sequence) const { return (fs::path(dir_) / nameOf(sequence)).string(); }

std::vector<BatchJournal::Recovered> BatchJournal::Recover() {
  std::lock_guard guard(mutex_);
  std::vector<Recovered> recovered;
  std::error_code error;
  // Each file is read once, and its batch taken in the order of the folder; the batches are
  // put in order at the end.
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!it->is_regular_file()) continue;
    if (sequenceOf(name, kRewriteSuffix) || sequenceOf(name, kLegacyRewriteSuffix)) {
      // A rewrite that a crash interrupted before its rename: the segment itself is there.
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    const auto legacy = sequenceOf(name, kLegacySuffix);
    const auto named = legacy ? legacy : sequenceOf(name, kSuffix).or_else([&] { return sequenceOf(name, kSpareSuffix); });
    if (!named) continue;
    // A segment that takes a spare over never has the number of the spare's old frames.
    nextSequence_ = std::max(nextSequence_, *named + 1);
    const auto file = ReadFile(path.string());
    // A later segment's frame first: that segment took the file over, and a power cut lost
    // its new name.
    const auto framed = file && !legacy ? SegmentOfFile(*file, *named) : std::nullopt;
    const bool later = framed && *framed > *named;
    if (!later && name.ends_with(kSpareSuffix)) {
      if (spares_.size() < kSpares) {
        spares_.push_back(path.string());
      } else {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    } else if (!file) {
      spdlog::error("<journal> Unfinished batch can't be read: {}", file.error().Text());
    } else {
      const std::uint64_t sequence = later ? *framed : *named;
      nextSequence_ = std::max(nextSequence_, sequence + 1);
      recoverSegment(sequence, path, *file, recovered);
    }
  }
  std::ranges::sort(recovered, {}, &Recovered::segment);
  return recovered;
}

void BatchJournal::recoverSegment(std::uint64_t sequence, const fs::path& path, const std::string& file,
                                  std::vector<Recovered>& into) {
  const std::string name = path.filename().string();
  Dropped dropped;
  std::string decoded;
  std::string_view text;
  if (!name.ends_with(kLegacySuffix)) {
    auto segment = DecodeSegment(file, sequence);
    if (segment.damaged > 0) {
      spdlog::error("<journal> Dropped {} bytes after the last whole frame from {}", segment.damaged, name);
    }
    decoded = std::move(segment.text);
    text = decoded;
  } else {
    // The zeros a segment is laid out with end the file; a tail of zeros in a file of
    // another size is what a power cut left of records.
    text = file;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text.size() < file.size() && file.size() % kChunkBytes != 0) {
      dropped.zeroBytes += file.size() - text.size();
      ++dropped.zeroRuns;
    }
  }
  Recovered batch{sequence, "[", 0};
  batch.messages = takeRecords(text, batch.batchText, dropped);
  logDropped(dropped, name);
  if (batch.messages == 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return;
  }
  batch.batchText += ']';
  if (path != pathOf(sequence)) paths_[sequence] = path.string();
  bytes_ += text.size();
  sizes_[sequence] = text.size();
  into.push_back(std::move(batch));
}

void BatchJournal::Append(std::string_view json) {
  std::lock_guard guard(mutex_);
  if (open_.sequence == 0) open_.sequence = nextSequence_++;
  open_.records.append(json);
  open_.records += '\n';
}

void BatchJournal::Write() {
  std::lock_guard guard(mutex_);
  if (open_.sequence != 0) (void)writeLocked(open_);
}

BatchJournal::Segment* BatchJournal::findLocked(std::uint64_t sequence) {
  if (open_.sequence == sequence) return &open_;
  const auto it = sealed_.find(sequence);
  return it == sealed_.end() ? nullptr : &it->second;
}

bool BatchJournal::createLocked(Segment& segment) {
  const std::string path = pathOf(segment.sequence);
  std::size_t size = 0;
  int fd = -1;
  // A spare's blocks are written already: taking it over lays nothing out. Its new name
  // needs no folder sync either: recovery finds the segment by its frames.
  while (fd < 0 && !spares_.empty()) {
    const std::string spare = std::move(spares_.back());
    spares_.pop_back();
    if (::rename(spare.c_str(), path.c_str()) != 0) continue;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0) size = static_cast<std::size_t>(status.st_size);
  }
  if (fd < 0) {
    size = 0;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ++folderChanges_;
  }
  if (fd < 0) {
    const int error = errno;
    wake_.notify_all();
    faults_.Failed(fmt::format("Can't create the batch file {} in {}: {}; its records are kept in memory and it is "
                               "tried again",
                               nameOf(segment.sequence), dir_, std::strerror(error)));
    return false;
  }
  segment.fd = fd;
  segment.encoder = std::make_unique<SegmentEncoder>(segment.sequence);
  segment.written = segment.synced = segment.fileEnd = 0;
  segment.laidOut = size;
  segment.frame.clear();
  return true;
}

bool BatchJournal::layOutLocked(int fd, std::size_t& laidOut, std::size_t end) {
  if (end <= laidOut) return true;
  const std::size_t target = (end + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  // At a fast flow every sync reaches new blocks: one commit of the file system's journal
  // that marks them written costs less than zeros written ahead of them. Either way the
  // tail reads as zeros.
  if (fastFlow_ && ::fallocate(fd, 0, static_cast<off_t>(laidOut), static_cast<off_t>(target - laidOut)) == 0) {
    laidOut = target;
    return true;
  }
  while (laidOut < target) {
    const std::size_t size = std::min(kZeros.size(), target - laidOut);
    std::size_t done = 0;
    const bool ok = writeAt(calls_, fd, std::string_view(kZeros.data(), size), laidOut, done);
    laidOut += done;
    if (!ok) return false;
  }
  return true;
}

bool BatchJournal::writeLocked(Segment& segment) {
  if (segment.written == segment.records.size()) return true;
  if (segment.fd < 0 && !createLocked(segment)) return false;
  // A frame whose write failed goes again as it is: the encoder has moved past it.
  if (segment.frame.empty()) {
    segment.frame = segment.encoder->Frame(std::string_view(segment.records).substr(segment.written));
    segment.frameEnd = segment.records.size();
  }
  const std::size_t end = segment.fileEnd + segment.frame.size();
  // Zeros ahead of the frames, so that the syncs to come find the blocks in place. Where
  // the disk has no room for them the frames still go in, growing the file as they do.
  if (end > segment.laidOut) {
    // How fast the last chunk filled tells how much a sync writes at the present flow.
    const auto now = Clock::now();
    if (segment.laidOutAt != Clock::time_point{}) {
      const auto interval = std::max(syncInterval_, std::chrono::milliseconds(1));
      fastFlow_ = kChunkBytes * static_cast<std::uint64_t>(interval.count()) >
                  kFastFlowBytes * static_cast<std::uint64_t>(std::max<std::int64_t>(
                                       1, std::chrono::duration_cast<std::chrono::milliseconds>(now - segment.laidOutAt)
                                              .count()));
    }
    segment.laidOutAt = now;
  }
  (void)layOutLocked(segment.fd, segment.laidOut, end);
  std::size_t done = 0;
  if (!writeAt(calls_, segment.fd, segment.frame, segment.fileEnd, done)) {
    const int error = errno;
    // The sync task tries again.
    wake_.notify_all();
    faults_.Failed(fmt::format("Can't write the batch file {} in {}: {}; its records are kept in memory and written "
                               "again",
                               nameOf(segment.sequence), dir_, std::strerror(error)));
    return false;
  }
  const bool wasSynced = segment.written == segment.synced;
  segment.written = segment.frameEnd;
  segment.fileEnd = end - SegmentEncoder::kEndMarkBytes;
  segment.laidOut = std::max(segment.laidOut, end);
  segment.frame.clear();
  // The sync task hears of new records.
  if (wasSynced) wake_.notify_all();
  return true;
}

bool BatchJournal::rewriteLocked(Segment& segment) {
  const std::string path = pathOf(segment.sequence);
  const std::string temp = path.substr(0, path.size() - kSuffix.size()) + std::string(kRewriteSuffix);
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto encoder = std::make_unique<SegmentEncoder>(segment.sequence);
  const std::string frame = encoder->Frame(segment.records);
  std::size_t laidOut = 0;
  std::size_t done = 0;
  const char* step = "create";
  bool ok = fd >= 0;
  if (ok) {
    (void)layOutLocked(fd, laidOut, frame.size());
    step = "write";
    ok = writeAt(calls_, fd, frame, 0, done);
  }
  if (ok) {
    step = "sync";
    ok = calls_.fdatasync(fd) == 0;
  }
  if (ok) {
    step = "rename";
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    faults_.Failed(fmt::format("Can't {} the new copy of the batch file {} in {}: {}; tried again in {} ms", step,
                               nameOf(segment.sequence), dir_, std::strerror(error), retryInterval().count()));
    return false;
  }
  // The old file's descriptor goes: its pages are the ones the kernel may have let go.
  if (segment.fd >= 0) retired_.push_back(segment.fd);
  segment.fd = fd;
  segment.encoder = std::move(encoder);
  segment.frame.clear();
  segment.written = segment.synced = segment.records.size();
  segment.fileEnd = frame.size() - SegmentEncoder::kEndMarkBytes;
  segment.laidOut = std::max(laidOut, frame.size());
  segment.rewrite = false;
  ++folderChanges_;
  return true;
}

bool BatchJournal::outstandingLocked() const {
  const auto pending = [this](const Segment& segment) {
    return segment.rewrite || (faults_.Failing() && segment.written < segment.records.size());
  };
  if (open_.sequence != 0 && pending(open_)) return true;
  for (const auto& [sequence, segment] : sealed_) {
    if (pending(segment)) return true;
  }
  return folderChanges_ != folderSynced_;
}

std::uint64_t BatchJournal::Seal() {
  std::lock_guard guard(mutex_);
  if (open_.sequence == 0) return 0;
  (void)writeLocked(open_);
  const std::uint64_t sequence = open_.sequence;
  sizes_[sequence] = open_.records.size();
  bytes_ += open_.records.size();
  sealed_.emplace(sequence, std::move(open_));
  open_ = Segment{};
  sealedWaiting_ = true;
  wake_.notify_all();
  return sequence;
}

void BatchJournal::Release(std::uint64_t segment) {
  if (segment == 0) return;
  std::lock_guard guard(mutex_);
  if (auto sealed = sealed_.find(segment); sealed != sealed_.end()) {
    // No sync needed any more. A sync of it may be running: the sync task closes it then.
    if (sealed->second.fd >= 0) {
      if (syncing_) {
        retired_.push_back(sealed->second.fd);
      } else {
        ::close(sealed->second.fd);
      }
    }
    sealed_.erase(sealed);
  }
  if (auto size = sizes_.find(segment); size != sizes_.end()) {
    bytes_ -= size->second;
    sizes_.erase(size);
  }
  std::string path = pathOf(segment);
  if (const auto found = paths_.find(segment); found != paths_.end()) {
    path = found->second;
    paths_.erase(found);
  }
  if (spares_.size() < kSpares) {
    struct stat status {};
    const std::string spare = (fs::path(dir_) / fmt::format("{:020}{}", segment, kSpareSuffix)).string();
    if (::stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) <= kMaxSpareBytes &&
        ::rename(path.c_str(), spare.c_str()) == 0) {
      spares_.push_back(spare);
      return;
    }
  }
  ::unlink(path.c_str());
}

std::uint64_t BatchJournal::Bytes() const {
  std::lock_guard guard(mutex_);
  return bytes_ + open_.records.size();
}

bool BatchJournal::syncPass(std::unique_lock<std::mutex>& lock, bool syncOpen) {
  for (const int fd : retired_) ::close(fd);
  retired_.clear();
  bool failed = false;
  // Steps that failed before are tried again first: writes, then new copies after failed syncs.
  const auto catchUp = [&](Segment& segment) {
    if (segment.rewrite) {
      if (!rewriteLocked(segment)) failed = true;
    } else if (!writeLocked(segment)) {
      failed = true;
    }
  };
  for (auto& [sequence, segment] : sealed_) catchUp(segment);
  if (syncOpen && open_.sequence != 0) catchUp(open_);

  std::vector<SyncJob> jobs;
  const auto wanted = [](const Segment& segment) {
    return segment.fd >= 0 && !segment.rewrite && segment.written > segment.synced;
  };
  for (const auto& [sequence, segment] : sealed_) {
    if (wanted(segment)) jobs.push_back({sequence, segment.fd, segment.written});
  }
  if (syncOpen && wanted(open_)) jobs.push_back({open_.sequence, open_.fd, open_.written});
  const std::uint64_t folderChanges = folderChanges_;
  const bool folderDue = folderChanges != folderSynced_;
  int folderError = 0;

  if (!jobs.empty() || folderDue) {
    // The descriptors stay open meanwhile: only this task closes segments.
    syncing_ = true;
    lock.unlock();
    for (auto& job : jobs) job.error = calls_.fdatasync(job.fd) == 0 ? 0 : errno;
    // The folder after the files: a new file's name is worth keeping once its records are.
    if (folderDue && calls_.syncFolder(dir_) != 0) folderError = errno;
    lock.lock();
    syncing_ = false;
  }
  for (const int fd : retired_) ::close(fd);
  retired_.clear();

  for (const auto& job : jobs) {
    Segment* segment = findLocked(job.sequence);
    if (segment == nullptr || segment->fd != job.fd) continue;  // released meanwhile
    if (job.error == 0) {
      segment->synced = std::max(segment->synced, job.written);
      continue;
    }
    failed = true;
    segment->rewrite = true;
    faults_.Failed(fmt::format("Can't sync the batch file {} in {} to the disk: {}; its records are written to a "
                               "new file",
                               nameOf(job.sequence), dir_, std::strerror(job.error)));
  }
  if (folderDue) {
    if (folderError == 0) {
      folderSynced_ = folderChanges;
    } else {
      failed = true;
      faults_.Failed(fmt::format("Can't sync the folder {} to the disk: {}; tried again in {} ms", dir_,
                                 std::strerror(folderError), retryInterval().count()));
    }
  }
  // A cut batch whose records are all on the disk needs its descriptor no more.
  for (auto it = sealed_.begin(); it != sealed_.end();) {
    const Segment& segment = it->second;
    if (segment.fd >= 0 && !segment.rewrite && segment.synced == segment.records.size()) {
      ::close(segment.fd);
      it = sealed_.erase(it);
    } else {
      ++it;
    }
  }
  giveUpBeyondBoundLocked();
  if (!failed && !outstandingLocked()) faults_.Worked();
  return !failed;
}

void BatchJournal::giveUpBeyondBoundLocked() {
  std::uint64_t held = 0;
  for (const auto& [sequence, segment] : sealed_) held += segment.records.size();
  for (auto it = sealed_.begin(); held > kMaxHeldBytes && it != sealed_.end();) {
    const Segment& segment = it->second;
    held -= segment.records.size();
    spdlog::error("<journal> The disk has not taken the batch file {} for good and cut batches hold more than {} "
                  "bytes: its {} bytes of records are not kept in memory for another try (the batch itself waits to "
                  "be posted)",
                  nameOf(segment.sequence), kMaxHeldBytes, segment.records.size());
    if (segment.fd >= 0) ::close(segment.fd);
    it = sealed_.erase(it);
  }
}

void BatchJournal::syncLoop(const std::stop_token& stop) {
  auto lastSync = Clock::now() - syncInterval_;
  bool worked = true;
  std::unique_lock lock(mutex_);
  const auto openDirty = [this] { return open_.sequence != 0 && open_.written > open_.synced; };
  while (!stop.stop_requested()) {
    if (sealedWaiting_) {
      // A cut batch: synced at once (unless already released), then closed.
      sealedWaiting_ = false;
      worked = syncPass(lock, false);
      if (!worked) lastSync = Clock::now();
      continue;
    }
    // Failed steps and cut batches still unsynced are tried again once per interval.
    if (openDirty() || outstandingLocked() || !sealed_.empty()) {
      const auto due = lastSync + (worked ? syncInterval_ : retryInterval());
      if (Clock::now() >= due) {
        worked = syncPass(lock, true);
        lastSync = Clock::now();
        continue;
      }
      wake_.wait_until(lock, stop, due, [this] { return sealedWaiting_; });
    } else {
      wake_.wait(lock, stop, [&] { return sealedWaiting_ || openDirty() || outstandingLocked(); });
    }
  }
}

}  // namespace quop
