/*
 * Turns spdlog records into finished lines, either plain text or one JSON object per line. Both
 * formatters append straight to the caller's buffer and end the record with a newline. The style
 * given at construction decides the prefix: in the journal style a line starts with a syslog
 * priority such as "<6>". The text form then leaves out its own timestamp and colours, while the
 * JSON form keeps its time field in either style.
 */
#include "quop/edgeapp/log_formatters.h"

#include <cctype>
#include <ctime>

#include "quop/edgeapp/log_levels.h"
#include "quop/json/json_writer.h"

namespace quop::edgeapp {
namespace {

// Critical falls to the default, bold red. The sequence stays in force until the caller appends
// the reset code.
std::string_view colourOf(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[90m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m";
    case spdlog::level::err: return "\033[31m";
    default: return "\033[1;31m";
  }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

void appendPriority(spdlog::memory_buf_t& dest, spdlog::level::level_enum level) {
  dest.push_back('<');
  // A single digit is enough because SyslogPriority returns values from 2 to 7.
  dest.push_back(static_cast<char>('0' + SyslogPriority(level)));
  dest.push_back('>');
}

}  // namespace

// Syslog numbers fall as urgency rises. Trace shares 7 with debug because syslog has no level
// below debug.
int SyslogPriority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return 7;
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    default: return 2;
  }
}

std::string LogTimestamp(std::chrono::system_clock::time_point time, char separator) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor division, so that times before the epoch keep a fraction in [0, 1000).
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  // For -1 ms the division truncates to second 0 with remainder -1, which becomes second -1 and
  // fraction 999.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // The date fills indexes 0 to 9, so index 10 is the space before the time. The length test
  // covers strftime returning 0.
  if (length >= 11) text[10] = separator;
  std::string result(text, length);
  // A whole second gets no fraction, and trailing zeros are dropped, so 120 ms gives ".12" and the
  // width varies. The loop below stops in time because a nonzero fraction has a nonzero digit.
  if (fraction != 0) {
    char digits[5];
    std::snprintf(digits, sizeof digits, ".%03ld", fraction);
    std::string_view tail(digits);
    while (tail.back() == '0') tail.remove_suffix(1);
    result += tail;
  }
  return result;
}

void TextLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const bool journal = style_ == LogStyle::Journal;
  if (journal) {
    appendPriority(dest, msg.level);
  } else {
    append(dest, LogTimestamp(msg.time, 'T'));
    dest.push_back(' ');
    append(dest, colourOf(msg.level));
  }
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char c : LevelName(msg.level)) dest.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  append(dest, journal ? " " : "\033[0m ");
  append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> TextLogFormatter::clone() const { return std::make_unique<TextLogFormatter>(style_); }

void JsonLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  if (style_ == LogStyle::Journal) appendPriority(dest, msg.level);
  json::JsonWriter writer;
  writer.BeginObject();
  writer.Key("time");
  writer.String(LogTimestamp(msg.time, ' '));
  writer.Key("level");
  writer.String(LevelName(msg.level));
  writer.Key("msg");
  writer.String(std::string_view(msg.payload.data(), msg.payload.size()));
  writer.EndObject();
  append(dest, writer.Text());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> JsonLogFormatter::clone() const { return std::make_unique<JsonLogFormatter>(style_); }

}  // namespace quop::edgeapp
