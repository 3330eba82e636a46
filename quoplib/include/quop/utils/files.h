// File helpers of the library: existence checks, copying, whole-file reads and writes.
//
// Every operation may be called from any thread. Error texts name the operation and the
// path, followed by the system's reason ("open /x/config.json: No such file or directory").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quop/errors.h"

namespace quop {

// True when something that is not a directory exists at `path`, false when nothing
// exists there. When the status cannot be queried for another reason (no permission to
// search a directory, an I/O error) the answer is true: existence is unknown, so callers
// go on to read the file and report the real error instead of overwriting what may be there.
bool FileExists(const std::string& path);

// Copies the regular file `src` to `dst`, creating `dst` with permission bits `mode`
// (before the process's file-creation mask) or truncating it; an existing `dst` keeps
// its bits. Fails with "<src> is not a regular file" when `src` is a directory, a
// symbolic link, a device, a named pipe or a socket (nothing is created then), and with
// the system's error when a file cannot be opened, read or written. When the copy fails
// part-way, a `dst` that this call created is removed again, so no half-written file stays.
[[nodiscard]] Status CopyFile(const std::string& src, const std::string& dst, mode_t mode = 0666);

// The whole contents of the file at `path`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path`, creating the file with permission bits `mode` (before the
// file-creation mask) or truncating it; an existing file keeps its bits.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces the file at `path` as a whole: writes `data` to a fresh temporary file in the
// same directory (permission bits exactly `mode`), flushes it to
// the disk, renames it over `path` and flushes the directory. A reader or a power cut sees
// either the old file or the new one, never a part. On failure the temporary file is
// removed and `path` is left as it was; the error names the step and the path. When only
// the directory's flush failed the new file is in place and the error's code is NotSynced.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Flushes the directory entry list of `dir` to the disk (after a rename or an unlink).
[[nodiscard]] Status SyncDirectory(const std::string& dir);

// The sequence number of a file named "<digits><suffix>" ("00000000000000000042.batch"
// with ".batch" -> 42); empty for any other name.
std::optional<std::uint64_t> SequenceInFileName(std::string_view name, std::string_view suffix);

}  // namespace quop
