/*
 * Checks the configuration record against real files in a temporary working directory. The tests
 * follow its life: NewConfigs seeds a missing data/config.json from the defaults folder,
 * LoadFromFile lays the file's keys over the built-in defaults, and SaveToFile stamps the record
 * and replaces the file as a whole. Failures are provoked through the file system itself, with
 * missing folders, wrong file types and a file size limit, and compared with the error texts. Time
 * stamps are checked between two readings of the system clock.
 */
#include "src/model/configs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "quop/utils/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_files.h"

namespace app {
namespace {

// The clock the configuration's stamps read. std::time may lag it by a tick at the turn of
// a second, so it is no bound for them.
std::time_t nowSeconds() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class ConfigsTest : public ::testing::Test {
 protected:
  // Makes the two folders but no file in them, so each test decides whether a seed or a
  // configuration exists.
  void SetUp() override {
    fs::create_directory(workDir_ + "/data");
    fs::create_directory(workDir_ + "/defaults");
  }

  std::string configPath() const { return workDir_ + "/data/config.json"; }
  std::string seedPath() const { return workDir_ + "/defaults/config.json"; }
  // The assertion sits in a helper, so a failed write ends the helper and marks the test failed,
  // but the test's own body goes on.
  static void write(const std::string& file, const std::string& text) { ASSERT_TRUE(quop::WriteFile(file, text, 0644)); }
  // The record of the working directory; a failure to make it fails the test.
  std::shared_ptr<Configs> made() const {
    // After a failure the caller gets an empty record instead of a null pointer, so the test can
    // go on to its own checks without a crash.
    auto configs = NewConfigs(workDir_);
    EXPECT_TRUE(configs) << configs.error().Text();
    return configs ? *configs : std::make_shared<Configs>();
  }

  // Must stay declared before workDir_, which is initialised from its path.
  testsupport::TempDir dir_{"vz-configs"};
  const std::string workDir_ = dir_.Path();
};

TEST_F(ConfigsTest, MissingFileIsSeededByteForByteOwnerOnlyAndLoadsOverDefaults) {
  // Odd spacing and no batch keys: the copy must be exact and the load keep the defaults.
  const std::string seed = "{ \"mqtt_server_uri\": \"tcp://localhost:1883\",\n  \"log_level\":\"info\","
                           " \"mqtt_server_password\":\"s3cret\", \"unknown\": [1, 2] }\n";
  write(seedPath(), seed);
  testsupport::LogCapture log;

  auto configs = made();

  EXPECT_EQ(log.Count("Config file doesn't exist.Loading default config"), 1u);
  EXPECT_EQ(quop::ReadFile(configPath()).value(), seed);
  // The seed was written with mode 0644, so 0600 shows that the copy does not take over the seed's
  // bits.
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);
  EXPECT_EQ(configs->Path, configPath());
  EXPECT_EQ(configs->WorkDir, workDir_);
  EXPECT_EQ(configs->GetDefaultDir(), workDir_ + "/defaults");

  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(configs->MqttServerURI, "tcp://localhost:1883");
  EXPECT_EQ(configs->MqttPassword, "s3cret");
  EXPECT_EQ(configs->LogLevel, "info");
  EXPECT_EQ(configs->BatchSize, 1500);
  EXPECT_EQ(configs->BatchInterval, 900);
  // Both were set by NewConfigs and are not in the file, so loading must leave them as they were.
  EXPECT_EQ(configs->Path, configPath());
  EXPECT_EQ(configs->WorkDir, workDir_);
}

TEST_F(ConfigsTest, ExistingFileIsNeitherReplacedNorLogged) {
  write(seedPath(), R"({"meter_id":"from-seed"})");
  write(configPath(), R"({"meter_id":"mine"})");
  testsupport::LogCapture log;

  auto configs = made();

  EXPECT_FALSE(log.Contains("Config file doesn't exist"));
  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(configs->MeterId, "mine");
  // The mode that write() gave the file: an existing file is not tightened when it is merely
  // found.
  EXPECT_EQ(testsupport::FileMode(configPath()), 0644u);
}

TEST_F(ConfigsTest, SeedThatCannotBeCopiedIsTheCopysError) {
  struct Case {
    std::string name;
    std::function<void(const std::string& workDir)> prepare;
    std::string expectedError;  // with WORKDIR standing for the working directory
  };
  // Each case breaks a different step of the copy: the look at the seed, the check that it is a
  // regular file, and the opening of the target.
  const std::vector<Case> cases = {
      {"seed missing", [](const std::string&) {},
       "stat WORKDIR/defaults/config.json: No such file or directory"},
      {"seed is a directory",
       [](const std::string& dir) { fs::create_directory(dir + "/defaults/config.json"); },
       "WORKDIR/defaults/config.json is not a regular file"},
      {"data directory missing",
       [](const std::string& dir) {
         // fs::remove deletes a directory only when it is empty, which holds because no case
         // leaves a configuration behind.
         fs::remove(dir + "/data");
         std::ofstream(dir + "/defaults/config.json") << "{}";
       },
       "open WORKDIR/data/config.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, since one leaves a directory in the seed's place and another removes
    // the data folder.
    fs::remove_all(workDir_ + "/defaults");
    fs::create_directories(workDir_ + "/defaults");
    fs::create_directories(workDir_ + "/data");
    c.prepare(workDir_);

    const auto configs = NewConfigs(workDir_);

    ASSERT_FALSE(configs);
    // The temporary directory's name is known only at run time, so it is put in for the
    // placeholder here.
    EXPECT_EQ(configs.error().Text(), std::regex_replace(c.expectedError, std::regex("WORKDIR"), workDir_));
    EXPECT_FALSE(fs::exists(configPath()));
  }
}

TEST_F(ConfigsTest, LoadFromFileKeepsDefaultsAndRejectsWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown keys are skipped, but a known key of the wrong type fails the load. 4294967296 is 2 to
  // the power of 32, one more than 32 bits can hold, and must be refused rather than wrapped to 0.
  // The last case shows that even an ignored value may not nest without bound.
  const std::vector<Case> cases = {
      {R"({"meter_id":"m-1"})", true},
      {R"({"meter_id":"m-1","unknown":{"a":1},"batch_size":20})", true},
      {R"({"meter_id":"m-1","batch_size":"20"})", false},
      {R"({"meter_id":"m-1","batch_interval":1.5})", false},
      {R"({"meter_id":"m-1","batch_size":4294967296})", false},
      {R"({"meter_id":1})", false},
      {"not json", false},
      {"", false},
      {R"({"meter_id":"m-1","unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, because the last text is more than 200000 long.
    SCOPED_TRACE(c.text.substr(0, 80));
    // With the file in place NewConfigs needs no seed, and none is written in this test.
    write(configPath(), c.text);
    auto configs = made();
    const auto loaded = configs->LoadFromFile();
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(configs->MeterId, "m-1");
    // Of the accepted texts only the second names batch_size, so it expects 20 and the first
    // expects the default.
    EXPECT_EQ(configs->BatchSize, c.text.find("batch_size") != std::string::npos ? 20 : 1500);
    EXPECT_EQ(configs->BatchInterval, 900);
  }
}

TEST_F(ConfigsTest, LoadAndSaveReturnTheFileErrors) {
  // Built directly, not through NewConfigs, so that Path can point into a folder that does not
  // exist.
  Configs configs;
  configs.Path = workDir_ + "/no-such-dir/config.json";
  const auto loaded = configs.LoadFromFile();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "open " + configs.Path + ": No such file or directory");
  const auto saved = configs.SaveToFile();
  ASSERT_FALSE(saved);
  // Only the start and the end of the text are compared, which leaves open what may follow the
  // path in the name of the file being created.
  EXPECT_THAT(saved.error().Text(), ::testing::StartsWith("create " + configs.Path));
  EXPECT_THAT(saved.error().Text(), EndsWith(": No such file or directory"));
}

TEST_F(ConfigsTest, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  const std::string old = R"({"meter_id":"m-old","batch_size":7})";
  write(configPath(), old);
  auto configs = made();
  ASSERT_TRUE(configs->LoadFromFile());
  configs->MeterId = "m-new";

  // A file size limit makes the write stop short, as a full disk would; it holds (and the
  // signal it raises is ignored) for the save alone.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // SIGXFSZ would end the process by default. While it is ignored, the write that crosses the
  // limit fails with an ordinary error instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &usual), 0);
  rlimit small = usual;
  // Sixteen bytes are too few for any save, as the first key and its empty value with the opening
  // brace already take 22. Only the soft limit is lowered, so that it can be raised again without
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto saved = configs->SaveToFile();
  // Put back before the result is examined, since the limit holds for every file the process
  // writes, a test report included.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &usual), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Text(), HasSubstr("File too large"));
  EXPECT_EQ(quop::ReadFile(configPath()).value_or(""), old);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workDir_ + "/data")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// Covers three views of the optional key: unset, it is left out of the saved file; set, it is
// saved after batch_interval; and the report form omits it even then. The closing brace in each
// expected ending proves that nothing follows.
TEST_F(ConfigsTest, OutboxKeysAreOptionalKeptOnSaveAndLeftOutOfReports) {
  write(configPath(), R"({"meter_id":"m-1"})");
  auto plain = made();
  ASSERT_TRUE(plain->LoadFromFile());
  EXPECT_FALSE(plain->Outbox.OutboxMaxBytes);
  ASSERT_TRUE(plain->SaveToFile());
  EXPECT_THAT(quop::ReadFile(configPath()).value(), EndsWith(R"("batch_interval":900})"));

  write(configPath(), R"({"outbox_max_bytes":1048576,"meter_id":"m-1"})");
  auto sized = made();
  ASSERT_TRUE(sized->LoadFromFile());
  EXPECT_EQ(sized->Outbox.OutboxMaxBytes, 1048576);
  ASSERT_TRUE(sized->SaveToFile());
  EXPECT_THAT(quop::ReadFile(configPath()).value(), EndsWith(R"("batch_interval":900,"outbox_max_bytes":1048576})"));
  EXPECT_THAT(quop::json::EncodeJson(ConfigsForReport(*sized)).value(), EndsWith(R"("batch_interval":900})"));

  // Optional means that the key may be missing; a value of the wrong type still fails the load.
  write(configPath(), R"({"outbox_max_bytes":"big"})");
  EXPECT_FALSE(made()->LoadFromFile());
}

// The saved time's offset, checked against the clock.
std::time_t parseRfc3339(const std::string& text) {
  // Reads the date and time as if they were UTC, then subtracts the offset. For "+05:30" that is 5
  // * 3600 + 30 * 60 = 19800 seconds, so 05:30 local time becomes 00:00 UTC. timegm ignores the
  // process's time zone, which the tests change.
  std::tm parts{};
  EXPECT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << text;
  long offset = 0;
  if (text.back() != 'Z') {
    // The offset is the last six characters, such as "-03:00"; its sign makes the offset -10800,
    // and subtracting it moves the time three hours later.
    const std::string zone = text.substr(text.size() - 6);
    offset = (std::stol(zone.substr(1, 2)) * 3600 + std::stol(zone.substr(4, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return ::timegm(&parts) - offset;
}

TEST_F(ConfigsTest, SaveToFileWritesAllFifteenKeysInOrderOwnerOnly) {
  write(configPath(), R"({"meter_id":"m-1","mqtt_server_password":"pw","batch_size":7})");
  auto configs = made();
  ASSERT_TRUE(configs->LoadFromFile());
  // Removed after the load, so that the content and mode checked below can come only from the
  // save.
  ASSERT_TRUE(fs::remove(configPath()));
  const std::time_t before = nowSeconds();

  ASSERT_TRUE(configs->SaveToFile());

  const std::string saved = quop::ReadFile(configPath()).value();
  // The whole text must match, which fixes the order of the keys and rules out extra ones. Only
  // the time stamp may vary; it is captured as the first group.
  const std::regex expected(
      R"re(\{"instance_address":"","mqtt_server_uri":"","mqtt_server_username":"","mqtt_server_password":"pw",)re"
      R"re("mqtt_client_id_prefix":"","log_file":"","log_level":"","log_format":"",)re"
      R"re("configured_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))","configured_by":"auto",)re"
      R"re("meter_id":"m-1","data_ex_url":"","dev_hub_token":"","batch_size":7,"batch_interval":900\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(saved, match, expected)) << saved;
  // Both bounds are whole seconds like the stamp, so a save within a single second makes all three
  // equal, which the comparisons allow.
  const std::time_t stamped = parseRfc3339(match[1]);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, nowSeconds());
  // The save also updates the record in memory, so it agrees with what the file says.
  EXPECT_EQ(configs->ConfiguredBy, "auto");
  EXPECT_EQ(configs->ConfiguredAt, match[1]);
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);

  // The file is replaced as a whole, owner only whatever the old one's bits.
  ASSERT_EQ(::chmod(configPath().c_str(), 0644), 0);
  ASSERT_TRUE(configs->SaveToFile());
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);
}

TEST(LocalTimeRfc3339, WritesTheZoneAsOffsetOrZ) {
  // POSIX zone strings count the offset westward, the reverse of RFC 3339: "XYZ-5:30" lies east of
  // UTC and is written "+05:30", while "XYZ+3" becomes "-03:00".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTC0", "Z"}, {"XYZ-5:30", "+05:30"}, {"XYZ+3", "-03:00"}, {"XYZ-14", "+14:00"}};
  for (const auto& [zone, suffix] : cases) {
    testsupport::ScopedTimeZone timeZone(zone);
    const std::time_t before = nowSeconds();
    const std::string text = LocalTimeRfc3339();
    EXPECT_THAT(text, EndsWith(suffix)) << zone;
    // The suffix alone would not show that the clock time was shifted to match it; converting back
    // to UTC does.
    const std::time_t parsed = parseRfc3339(text);
    EXPECT_GE(parsed, before) << text;
    EXPECT_LE(parsed, nowSeconds()) << text;
  }
}

}  // namespace
}  // namespace app
