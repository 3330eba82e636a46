/*
 * Builds the process-wide default logger from a file name, a level name and a format name. A log
 * file is tried first, and standard error takes over when no file is named or it can't be opened.
 * Only the standard error case looks for the systemd journal, since the journal style makes no
 * sense in a file.
 */
#include "quop/edgeapp/log_setup.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "quop/edgeapp/log_formatters.h"
#include "edgeapp/rotating_file_sink.h"

namespace quop::edgeapp {

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  int consumed = 0;
  // %n stores how many characters were read and does not add to the result of sscanf. It lets
  // "8:123x" be refused although both numbers parse.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 || stream[consumed] != '\0') {
    return false;
  }
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  // The variable can be inherited by a process whose standard error was redirected since, so its
  // presence alone proves nothing.
  return info.st_dev == device && info.st_ino == inode;
}

void SetupLog(const std::string& logFile, const std::string& levelName, const std::string& formatName,
              const LogFileLimits& limits) {
  spdlog::sink_ptr sink;
  std::string openError;
  if (!logFile.empty()) {
    if (auto file = RotatingFileSink::Open(logFile, limits.maxBytes, limits.maxBackups)) {
      sink = std::move(*file);
    } else {
      openError = file.error().Text();
    }
  }
  LogStyle style = LogStyle::Plain;
  if (!sink) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    if (StandardErrorIsJournal()) style = LogStyle::Journal;
  }
  std::unique_ptr<spdlog::formatter> formatter;
  if (formatName == "json") {
    formatter = std::make_unique<JsonLogFormatter>(style);
  } else {
    formatter = std::make_unique<TextLogFormatter>(style);
  }

  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_formatter(std::move(formatter));
  // An unknown level name falls back to debug.
  logger->set_level(ParseLevel(levelName).value_or(spdlog::level::debug));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  // Reported only now, so that the message goes through the new logger.
  if (!openError.empty()) spdlog::error("Can't open log file, logging to standard error: {}", openError);
}

}  // namespace quop::edgeapp
