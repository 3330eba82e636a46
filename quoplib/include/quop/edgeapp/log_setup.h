// SetupLog: configures the process-wide logger (spdlog's default logger) once at start-up.
//
// Called by the start-up task before any other task runs; replacing the default logger
// while other threads log is not safe. Changing only the level later (spdlog::set_level)
// is.
#pragma once

#include <cstddef>
#include <string>

#include "quop/edgeapp/log_levels.h"

namespace quop::edgeapp {

struct LogFileLimits {
  std::size_t maxBytes = 5 * 1024 * 1024;
  std::size_t maxBackups = 2;
};

// Format "json" (exactly) gives JSON lines, anything else text lines with colour codes.
// The level name is read as ParseLevel does; a name of no level gives debug. An empty
// `logFile` writes to standard error; otherwise records go to that file, rotated by size
// (see RotatingFileSink). A log file that cannot be opened is reported as an error on
// standard error, where logging then stays. When the records go to standard error and
// that is the systemd journal (StandardErrorIsJournal), they take the journal's style
// (LogStyle::Journal). No result.
void SetupLog(const std::string& logFile, const std::string& levelName, const std::string& formatName,
              const LogFileLimits& limits = {});

// Whether standard error is connected to the systemd journal: JOURNAL_STREAM, which
// systemd sets as "<device>:<inode>", names the file that standard error is.
bool StandardErrorIsJournal();

}  // namespace quop::edgeapp
