/*
 * Checks the logging setup from level names and timestamps up to the files on disk. SetupLog
 * replaces spdlog's process-wide default logger, so the fixture saves the earlier logger and puts
 * it back after each test. The tests log through the global spdlog functions and then read the
 * file back, parsing JSON records or matching text lines. The rotation tests first restore the old
 * logger, which closes the file, and then look at what is in the directory.
 */
#include "quop/edgeapp/log_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "quop/edgeapp/log_formatters.h"
#include "quop/json/json_reader.h"
#include "quop/utils/files.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_files.h"

namespace quop::edgeapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ScopedTimeZone;

// A final newline does not add an empty line: "a\nb\n" gives two entries. The line counts in the
// tests rely on this.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The accepted names are not spdlog's own: "err" and "critical" are refused although spdlog knows
// those levels. Unknown and empty names give nullopt, which leaves the choice of a fallback to the
// caller.
TEST(ParseLevel, MatchesTheLevelNamesWithoutCase) {
  using spdlog::level::level_enum;
  const std::vector<std::pair<std::string, std::optional<level_enum>>> cases = {
      {"panic", level_enum::critical}, {"FATAL", level_enum::critical}, {"Error", level_enum::err},
      {"warn", level_enum::warn},      {"WARNING", level_enum::warn},   {"Info", level_enum::info},
      {"debug", level_enum::debug},    {"trace", level_enum::trace},    {"", std::nullopt},
      {"infos", std::nullopt},         {"err", std::nullopt},           {"critical", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLevel(name), level) << name;
}

TEST(LevelName, NamesEveryLevelInLowerCaseAndReadsBack) {
  using spdlog::level::level_enum;
  const std::vector<std::pair<level_enum, std::string>> cases = {
      {level_enum::trace, "trace"}, {level_enum::debug, "debug"}, {level_enum::info, "info"},
      {level_enum::warn, "warning"}, {level_enum::err, "error"},  {level_enum::critical, "fatal"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LevelName(level), name);
    // Critical is written as "fatal", one of the two names that are read as critical, so the round
    // trip holds for it too.
    EXPECT_EQ(ParseLevel(LevelName(level)), level);
  }
}

TEST(LogTimestamp, DropsTrailingFractionZerosAndUsesLocalTime) {
  using std::chrono::system_clock;
  const auto base = system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  {
    // The inner block restores the time zone before the second one is set below.
    ScopedTimeZone utc("UTC0");
    const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
        {0ms, "2023-11-14T22:13:20"},      {120ms, "2023-11-14T22:13:20.12"},
        {1ms, "2023-11-14T22:13:20.001"},  {500ms, "2023-11-14T22:13:20.5"},
        {999ms, "2023-11-14T22:13:20.999"}, {1010ms, "2023-11-14T22:13:21.01"},
    };
    // The fraction loses its trailing zeros and disappears when it is zero. An offset of 1010 ms
    // carries into the seconds: 20 becomes 21, and the remaining 10 ms are written as .01.
    for (const auto& [offset, expected] : cases) EXPECT_EQ(LogTimestamp(base + offset, 'T'), expected);
    EXPECT_EQ(LogTimestamp(base + 250ms, ' '), "2023-11-14 22:13:20.25");
  }
  // POSIX zone strings count westward, so -5:30 lies five and a half hours ahead of UTC: 22:13:20
  // becomes 03:43:20 on the next day.
  ScopedTimeZone ahead("XYZ-5:30");
  EXPECT_EQ(LogTimestamp(base, 'T'), "2023-11-15T03:43:20");
}

class SetupLogTest : public ::testing::Test {
 protected:
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::string logFile() const { return dir_ + "/service.log"; }
  // Reads the file while the logger is still open, so a record has to reach the disk as it is
  // logged, without waiting for shutdown. A missing file counts as empty.
  std::vector<std::string> loggedLines() const { return linesOf(quop::ReadFile(logFile()).value_or("")); }

  std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
  testsupport::TempDir temp_{"vz-log"};
  // Must stay below temp_, since members are initialised in the order of their declaration.
  const std::string dir_ = temp_.Path();
};

TEST_F(SetupLogTest, JsonFormatWritesOneParsableObjectPerLine) {
  SetupLog(logFile(), "info", "json");
  // Each special character here needs escaping in JSON. The raw newline matters most: unescaped,
  // it would split the record and break the rule of one object per line.
  const std::string tricky = "quote \" backslash \\ new\nline tab\t bell\a";
  spdlog::info("plain message");
  spdlog::warn(tricky);
  spdlog::debug("below the level");

  const auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 2u);
  // The last digit of the fraction must not be zero, so a time such as 10:00:00.120 fails the
  // match.
  const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?)");
  const std::vector<std::pair<std::string, std::string>> expected = {{"info", "plain message"},
                                                                     {"warning", tricky}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto value = json::ParseJsonValue(lines[i]);
    ASSERT_TRUE(value) << lines[i];
    const auto* object = value->AsObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(*object->at("level").AsString(), expected[i].first);
    EXPECT_EQ(*object->at("msg").AsString(), expected[i].second);
    EXPECT_TRUE(std::regex_match(*object->at("time").AsString(), time)) << lines[i];
  }
}

TEST_F(SetupLogTest, AnyOtherFormatWritesColouredTextAtTheNamedLevel) {
  struct Case {
    std::string level;
    std::string format;
    bool debugShown;
    bool infoShown;
  };
  // The format is compared with case, so "JSON" gives text output, while level names ignore case.
  // An unknown level falls back to debug: debug lines appear but trace lines do not.
  const std::vector<Case> cases = {
      {"Info", "JSON", false, true},
      {"no-such-level", "", true, true},
      {"WARN", "text", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + "/" + c.format);
    // SetupLog appends to an existing file, so lines left from the previous case would satisfy or
    // spoil the checks.
    fs::remove(logFile());
    SetupLog(logFile(), c.level, c.format);
    spdlog::trace("trace line");
    spdlog::debug("debug line");
    spdlog::info("info line");
    spdlog::error("error line");

    const auto lines = loggedLines();
    const auto has = [&](const std::string& text) {
      return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.ends_with(text); });
    };
    EXPECT_FALSE(has("trace line"));
    EXPECT_EQ(has("debug line"), c.debugShown);
    EXPECT_EQ(has("info line"), c.infoShown);
    // An assertion, because lines.back() below needs at least one line.
    ASSERT_TRUE(has("error line"));
    const std::regex text(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])? \x1b\[[0-9;]+mERROR\x1b\[0m error line)");
    EXPECT_TRUE(std::regex_match(lines.back(), text)) << lines.back();
  }
}

TEST_F(SetupLogTest, FileRotatesAtTheSizeLimitKeepingTwoUtcNamedBackups) {
  ScopedTimeZone zone("XYZ-5:30");  // local time differs from UTC, so the names show which one they use
  constexpr std::size_t kLimit = 400;
  // Forty JSON records are far more than three files of 400 bytes can hold, so rotation happens
  // repeatedly and older backups have to be deleted.
  SetupLog(logFile(), "info", "json", LogFileLimits{kLimit, 2});
  const std::time_t before = std::time(nullptr);
  for (int i = 0; i < 40; ++i) spdlog::info("record number {:03}", i);
  const std::time_t after = std::time(nullptr);
  spdlog::set_default_logger(previous_);  // closes the file

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path() != logFile()) backups.push_back(entry.path());
  }
  // The names hold fixed-width times from year to millisecond, so sorting by name also sorts by
  // age.
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 2u);

  const std::regex name(R"(service-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)\.\d{3}\.log)");
  for (const auto& backup : backups) {
    std::smatch match;
    const std::string file = backup.filename().string();
    ASSERT_TRUE(std::regex_match(file, match, name)) << file;
    std::tm parts{};
    ASSERT_NE(::strptime(match[1].str().c_str(), "%Y-%m-%dT%H-%M-%S", &parts), nullptr);
    // Read as UTC. A name made from local time would be 19800 seconds ahead and fail the upper
    // bound.
    const std::time_t stamped = ::timegm(&parts);
    EXPECT_GE(stamped, before) << file;
    // Rotations within one millisecond take the following milliseconds for their names.
    EXPECT_LE(stamped, after + 1) << file;
  }

  // No file passes the limit, no record is split, and the newest records follow each
  // other without a gap up to the last one.
  std::vector<std::string> records;
  // Oldest backup first and the live file last, so the records are collected in the order they
  // were logged.
  for (const auto& file : {backups[0].string(), backups[1].string(), logFile()}) {
    const std::string text = quop::ReadFile(file).value();
    EXPECT_LE(text.size(), kLimit) << file;
    for (const auto& line : linesOf(text)) {
      auto value = json::ParseJsonValue(line);
      ASSERT_TRUE(value) << line;
      records.push_back(*value->AsObject()->at("msg").AsString());
    }
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "record number 039");
  // Works out the first surviving record from how many are left: with 12 records the sequence has
  // to start at 40 - 12 = 28.
  const int first = 40 - static_cast<int>(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i], fmt::format("record number {:03}", first + static_cast<int>(i)));
  }
}

TEST_F(SetupLogTest, ReopenedFileIsAppendedToAndCountsItsSize) {
  // The old content takes 351 bytes and leaves 49 below the limit. The message alone has 47
  // characters, so with its JSON keys it cannot fit and the old file must become a backup.
  ASSERT_TRUE(quop::WriteFile(logFile(), std::string(350, 'x') + "\n", 0644));
  SetupLog(logFile(), "info", "json", LogFileLimits{400, 2});
  spdlog::info("this record does not fit beside the old content");
  spdlog::set_default_logger(previous_);

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_THAT(quop::ReadFile(logFile()).value(), ::testing::HasSubstr("does not fit"));
}

TEST_F(SetupLogTest, UnopenableFileLeavesLoggingOnStandardError) {
  ASSERT_TRUE(quop::WriteFile(dir_ + "/a-file", "", 0644));
  // A path below a regular file cannot be opened whatever the user's permissions are, so this also
  // fails when run as root.
  SetupLog(dir_ + "/a-file/service.log", "info", "");
  const auto& sinks = spdlog::default_logger()->sinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(sinks[0]), nullptr);
  // The requested level still applies when the file could not be opened.
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);
}

}  // namespace
}  // namespace quop::edgeapp
