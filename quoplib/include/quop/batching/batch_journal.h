// BatchJournal: the open batch of a stream in a file, so that a crash, a kill or a power
// cut does not take the batch's messages with the process.
//
// Each batch has a segment file "<sequence>.json" in the journal's folder: one message's
// JSON per line, in the order the messages were appended. A line counts only with its
// line end, so a record torn by a power cut is recognised and left out on recovery.
//
// Append only collects a line in memory; Write hands everything collected to the file in
// one write(2). The transport calls Write before the broker gets its acknowledgements, so a
// message the broker counts as delivered is in the page cache (safe from a crash or a
// kill -9). The sync task runs fdatasync at most once per sync interval while lines
// arrive, and at once for a segment that Seal closed (safe from a power cut, up to the
// last interval). Seal closes the open segment when its batch is cut; Release deletes the
// segment once the batch is stored elsewhere. Recover reads what an earlier process left.
//
// Threads: every operation may be called from any thread; one mutex guards the state. The
// sync task ("quop-journal") runs fdatasync outside the mutex and is the only one that
// closes a segment's descriptor. The destructor writes what is collected, syncs and ends
// the task. Nothing is logged per message; a failing disk is logged once per streak.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quop/errors.h"

namespace quop {

class BatchJournal {
 public:
  // A batch an earlier process left unfinished.
  struct Recovered {
    std::uint64_t segment = 0;
    std::string batchText;   // the JSON array of its whole records
    std::size_t messages = 0;
  };

  // Opens (creating it when missing) the journal's folder. Errors: the folder cannot be
  // created or read.
  [[nodiscard]] static Result<std::shared_ptr<BatchJournal>> Open(std::string dir,
                                                                  std::chrono::milliseconds syncInterval);
  ~BatchJournal();
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  // The segments left in the folder, oldest first, each as the JSON array of its whole
  // records. A torn last record (no line end) and a record that is not one JSON value
  // are left out with an error line that says how many bytes were dropped. A segment
  // without a whole record is deleted here. Call before the first Append; the segments
  // returned stay until Release.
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

  // Bytes in the folder's segments that are not released yet.
  std::uint64_t Bytes() const;
  const std::string& Dir() const { return dir_; }

 private:
  struct Segment {
    std::uint64_t sequence = 0;
    int fd = -1;
    bool dirty = false;  // written since its last sync
  };

  BatchJournal(std::string dir, std::chrono::milliseconds syncInterval);
  std::string pathOf(std::uint64_t sequence) const;
  bool openSegmentLocked();
  void writeLocked();
  void reportFailureLocked(const char* what, int error);
  void syncLoop(const std::stop_token& stop);

  const std::string dir_;
  const std::chrono::milliseconds syncInterval_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any wake_;
  std::string pending_;          // lines collected, not yet written
  Segment open_;                 // the open batch's segment; fd -1 until its first write
  std::vector<Segment> sealed_;  // closed segments the sync task still has to sync and close
  std::map<std::uint64_t, std::uint64_t> sizes_;  // bytes of each segment not released
  std::uint64_t nextSequence_ = 1;
  std::uint64_t bytes_ = 0;
  bool newFile_ = false;   // a segment was created since the folder was last synced
  bool failing_ = false;   // the last write or open failed (logged once)
  std::jthread syncer_;
};

}  // namespace quop
