// BatchJournal: the open batch of a stream in a file, so that a crash, a kill or a power
// cut does not take the batch's messages with the process.
//
// Each batch has a segment file "<sequence>.jz" in the journal's folder: the messages' JSON,
// one per line in the order they were appended, in deflate frames, one frame per write
// (segment_frames.h). A frame counts only when it is whole, so a write torn by a power cut
// is recognised and left out on recovery. Segments of the older form, "<sequence>.json"
// with the lines as they are, are read on recovery too.
//
// On the disk a segment is laid out ahead of its frames: the file is extended a chunk at a
// time and the frames overwrite the zeros in place. At a trickle of reports the chunk is
// written with zeros: a sync of blocks the file already owns writes the data pages alone,
// with no size or block map for the file system's journal to commit, which is what wears a
// flash card most. At a fast flow, where zeros would cost more than that commit, the chunk
// is allocated (fallocate) instead; the size stays put either way. A released segment's
// file is kept as a spare ("<sequence>.spare", at most kSpares of them) and a new segment
// takes it over, renamed, instead of laying out a file of its own: its frames overwrite the
// old ones, which recovery tells apart by their segment number. The new name needs no
// folder sync: recovery knows a segment by its first frame, so a file whose name a power
// cut lost is still found. Recovery reads frames up to the zeros of the tail or the first
// old frame.
//
// Append only collects a line in memory; Write hands everything collected to the file as
// one frame in one write. The transport calls Write before the broker gets its
// acknowledgements, so a message the broker counts as delivered is in the page cache (safe
// from a crash or a kill -9). The sync task runs fdatasync at most once per sync interval
// while lines arrive, and at once for a segment that Seal closed (safe from a power cut, up
// to the last interval). Seal closes the open segment when its batch is cut; Release deletes
// the segment once the batch is stored elsewhere. Recover reads what an earlier process left.
//
// A failing disk: a segment's records stay in memory until a sync of them worked. A write
// that fails is tried again with the same frame at the same place; a sync that fails is not
// taken for done, because the kernel may have let the pages it could not write go: the
// records are written to a new file, which is synced and renamed over the old one, and the
// folder is synced. The folder's sync counts as done only when it worked. Every failure is
// counted for the status line and logged once per failing streak, with a line when storage
// works again; failed steps are retried once per sync interval, and at least a second apart.
//
// Threads: every operation may be called from any thread; one mutex guards the state. The
// sync task ("quop-journal") runs fdatasync outside the mutex (a rewrite after a failed
// sync runs under it); a descriptor it may be syncing is closed only by it (Release
// closes a released segment's descriptor itself when no sync runs). The
// destructor writes what is collected, syncs and ends the task. Nothing is logged per
// message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quop/batching/segment_frames.h"
#include "quop/errors.h"
#include "quop/utils/storage_faults.h"

namespace quop {

class BatchJournal {
 public:
  // A batch an earlier process left unfinished.
  struct Recovered {
    std::uint64_t segment = 0;
    std::string batchText;   // the JSON array of its whole records
    std::size_t messages = 0;
  };

  // The system calls through which the journal's data reaches the disk; each returns what
  // the system call does and sets errno. Tests replace them to make the disk fail.
  struct DiskCalls {
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> pwrite;
    std::function<int(int fd)> fdatasync;
    std::function<int(const std::string& dir)> syncFolder;
    static DiskCalls System();
  };

  // The most bytes of records that cut batches keep in memory while the disk fails to take
  // them; beyond it the oldest are given up to the copy the outbox holds, with an error line.
  static constexpr std::uint64_t kMaxHeldBytes = 16ull << 20;

  // Bytes of zeros a segment file is extended by when its records reach its end.
  static constexpr std::size_t kChunkBytes = 128 * 1024;
  // Released segment files kept for new segments to take over, and the largest size kept.
  static constexpr std::size_t kSpares = 2;
  static constexpr std::uint64_t kMaxSpareBytes = 8 * kChunkBytes;

  // Opens (creating it when missing) the journal's folder. Errors: the folder cannot be
  // created or read.
  [[nodiscard]] static Result<std::shared_ptr<BatchJournal>> Open(std::string dir,
                                                                  std::chrono::milliseconds syncInterval,
                                                                  DiskCalls calls = DiskCalls::System());
  ~BatchJournal();
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  // The segments left in the folder, oldest first, each as the JSON array of its report
  // records (JSON objects with a string "type" and "uid", as the stream writes them). Left
  // out, each with an error line that names the file and says how much: what follows the
  // last whole frame, lines that are not report records, and in segments of the older form
  // a torn last record (no line end) and runs of zero bytes between records (what a file
  // system can leave after a power cut; the record after a run is kept). The zeros of a
  // segment's laid-out tail are not a loss and are passed over silently. A segment without
  // a record is deleted here, and so are rewrites a crash interrupted; spares are kept for
  // the new segments.
  // Call before the first Append; the segments returned stay until Release.
  std::vector<Recovered> Recover();

  // Adds one message's JSON (no line end in it) to the open batch.
  void Append(std::string_view json);
  // Writes what Append collected to the open segment's file.
  void Write();
  // The open batch was cut: its segment is written, closed and synced soon. Returns its
  // sequence, or 0 when the batch had no message.
  std::uint64_t Seal();
  // The batch of `segment` is stored elsewhere: its file goes.
  void Release(std::uint64_t segment);

  // Record bytes of the segments that are not released yet.
  std::uint64_t Bytes() const;
  const std::string& Dir() const { return dir_; }

 private:
  struct Segment {
    std::uint64_t sequence = 0;  // 0: no segment
    int fd = -1;                 // -1 until its file is created
    std::string records;         // every line of the segment, until a sync of all of them worked
    std::size_t written = 0;     // bytes of `records` handed to the file
    std::size_t synced = 0;      // bytes of `records` a sync confirmed
    std::unique_ptr<SegmentEncoder> encoder;  // the frames of the file
    std::string frame;           // the next frame, until a write of it worked
    std::size_t frameEnd = 0;    // `records` up to here are in `frame`
    std::size_t fileEnd = 0;     // bytes of the frames in the file: where the next one goes
    std::size_t laidOut = 0;     // the file's size: frames and the zeros after them
    bool rewrite = false;        // a sync failed: the records go to a new file
    std::chrono::steady_clock::time_point laidOutAt{};  // when the last chunk was laid out
  };
  struct SyncJob {
    std::uint64_t sequence;
    int fd;
    std::size_t written;
    int error = 0;
  };

  BatchJournal(std::string dir, std::chrono::milliseconds syncInterval, DiskCalls calls);
  std::string pathOf(std::uint64_t sequence) const;
  std::string nameOf(std::uint64_t sequence) const;
  // The batch of segment `sequence` in `file`, read from `path`, onto `into`.
  void recoverSegment(std::uint64_t sequence, const std::filesystem::path& path, const std::string& file,
                      std::vector<Recovered>& into);
  std::chrono::milliseconds retryInterval() const;
  Segment* findLocked(std::uint64_t sequence);
  bool createLocked(Segment& segment);
  bool writeLocked(Segment& segment);
  bool layOutLocked(int fd, std::size_t& laidOut, std::size_t end);
  bool rewriteLocked(Segment& segment);
  bool outstandingLocked() const;
  // One round of the sync task: failed steps again, then the syncs due. False when a step failed.
  bool syncPass(std::unique_lock<std::mutex>& lock, bool syncOpen);
  void giveUpBeyondBoundLocked();
  void syncLoop(const std::stop_token& stop);

  const std::string dir_;
  const std::chrono::milliseconds syncInterval_;
  const DiskCalls calls_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any wake_;
  Segment open_;                                // the open batch's segment
  std::map<std::uint64_t, Segment> sealed_;     // cut batches not yet synced and closed
  std::vector<int> retired_;                    // descriptors the sync task still closes
  std::vector<std::string> spares_;             // paths of released segment files to take over
  std::map<std::uint64_t, std::string> paths_;  // recovered segments in a file not named after them
  std::map<std::uint64_t, std::uint64_t> sizes_;  // record bytes of each cut segment not released
  std::uint64_t nextSequence_ = 1;
  std::uint64_t bytes_ = 0;  // the sum of sizes_; the open segment counts as its records
  std::uint64_t folderChanges_ = 0;  // files created or renamed in the folder
  std::uint64_t folderSynced_ = 0;   // folderChanges_ at the last folder sync that worked
  bool sealedWaiting_ = false;       // Seal handed the task a segment to sync at once
  bool syncing_ = false;             // the sync task runs syncs outside the mutex
  bool fastFlow_ = false;            // records fill chunks fast: new chunks are allocated, not zeroed
  StorageFaultLog faults_{"<journal>", "batch files"};
  std::jthread syncer_;
};

}  // namespace quop
