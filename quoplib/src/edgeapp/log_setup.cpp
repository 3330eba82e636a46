#include "quop/edgeapp/log_setup.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "quop/edgeapp/log_formatters.h"
#include "edgeapp/rotating_file_sink.h"

namespace quop::edgeapp {

void SetupLog(const std::string& logFile, const std::string& levelName, const std::string& formatName,
              const LogFileLimits& limits) {
  std::unique_ptr<spdlog::formatter> formatter;
  if (formatName == "json") {
    formatter = std::make_unique<JsonLogFormatter>();
  } else {
    formatter = std::make_unique<TextLogFormatter>();
  }

  spdlog::sink_ptr sink;
  std::string openError;
  if (!logFile.empty()) {
    if (auto file = RotatingFileSink::Open(logFile, limits.maxBytes, limits.maxBackups)) {
      sink = std::move(*file);
    } else {
      openError = file.error().Text();
    }
  }
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();

  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_formatter(std::move(formatter));
  logger->set_level(ParseLevel(levelName).value_or(spdlog::level::debug));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  if (!openError.empty()) spdlog::error("Can't open log file, logging to standard error: {}", openError);
}

}  // namespace quop::edgeapp
