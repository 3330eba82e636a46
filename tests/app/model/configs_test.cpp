#include "src/model/configs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>
#include <cstdio>
#include <thread>

#include "quop/edgeapp/log_setup.h"
#include "quop/utils/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct ChildResult {
  int exitCode = -1;  // -1: killed or ended by a signal
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with its standard output and error captured apart; a
// child that does not end within 10 s is killed.
ChildResult runInChild(const std::string& dir, const std::function<void()>& body) {
  const std::string outPath = dir + "/child.out";
  const std::string errPath = dir + "/child.err";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(125);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ChildResult result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = quop::ReadFile(outPath).value_or("");
  result.err = quop::ReadFile(errPath).value_or("");
  return result;
}

class ConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(workDir_ + "/data");
    fs::create_directory(workDir_ + "/defaults");
  }

  std::string configPath() const { return workDir_ + "/data/config.json"; }
  std::string seedPath() const { return workDir_ + "/defaults/config.json"; }
  static void write(const std::string& file, const std::string& text) { ASSERT_TRUE(quop::WriteFile(file, text, 0644)); }

  testsupport::TempDir dir_{"vz-configs"};
  const std::string workDir_ = dir_.Path();
};

TEST_F(ConfigsTest, MissingFileIsSeededByteForByteOwnerOnlyAndLoadsOverDefaults) {
  // Odd spacing and no batch keys: the copy must be exact and the load keep the defaults.
  const std::string seed = "{ \"mqtt_server_uri\": \"tcp://localhost:1883\",\n  \"log_level\":\"info\","
                           " \"mqtt_server_password\":\"s3cret\", \"unknown\": [1, 2] }\n";
  write(seedPath(), seed);
  testsupport::LogCapture log;

  auto configs = NewConfigs(workDir_);

  EXPECT_EQ(log.Count("Config file doesn't exist.Loading default config"), 1u);
  EXPECT_EQ(quop::ReadFile(configPath()).value(), seed);
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);
  EXPECT_EQ(configs->path, configPath());
  EXPECT_EQ(configs->WorkDir, workDir_);
  EXPECT_EQ(configs->GetDefaultDir(), workDir_ + "/defaults");

  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(configs->MqttServerURI, "tcp://localhost:1883");
  EXPECT_EQ(configs->MqttPassword, "s3cret");
  EXPECT_EQ(configs->LogLevel, "info");
  EXPECT_EQ(configs->BatchSize, 1500);
  EXPECT_EQ(configs->BatchInterval, 900);
  EXPECT_EQ(configs->path, configPath());
  EXPECT_EQ(configs->WorkDir, workDir_);
}

TEST_F(ConfigsTest, ExistingFileIsNeitherReplacedNorLogged) {
  write(seedPath(), R"({"meter_id":"from-seed"})");
  write(configPath(), R"({"meter_id":"mine"})");
  testsupport::LogCapture log;

  auto configs = NewConfigs(workDir_);

  EXPECT_FALSE(log.Contains("Config file doesn't exist"));
  ASSERT_TRUE(configs->LoadFromFile());
  EXPECT_EQ(configs->MeterId, "mine");
  EXPECT_EQ(testsupport::FileMode(configPath()), 0644u);
}

TEST_F(ConfigsTest, SeedThatCannotBeCopiedStopsTheProcess) {
  struct Case {
    std::string name;
    std::function<void(const std::string& workDir)> prepare;
    std::string expectedOut;  // with WORKDIR standing for the working directory
  };
  const std::vector<Case> cases = {
      {"seed missing", [](const std::string&) {},
       "stat WORKDIR/defaults/config.json: No such file or directory"},
      {"seed is a directory",
       [](const std::string& dir) { fs::create_directory(dir + "/defaults/config.json"); },
       "WORKDIR/defaults/config.json is not a regular file"},
      {"data directory missing",
       [](const std::string& dir) {
         fs::remove(dir + "/data");
         std::ofstream(dir + "/defaults/config.json") << "{}";
       },
       "open WORKDIR/data/config.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workDir_ + "/defaults");
    fs::create_directories(workDir_ + "/defaults");
    fs::create_directories(workDir_ + "/data");
    c.prepare(workDir_);

    const ChildResult result = runInChild(workDir_, [&] {
      // As at the service's start: text records at info level on standard error.
      quop::edgeapp::SetupLog("", "info", "");
      NewConfigs(workDir_);
    });

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, std::regex_replace(c.expectedOut, std::regex("WORKDIR"), workDir_));
    EXPECT_THAT(result.err, EndsWith("\nCan't copy config file.\n"));
    EXPECT_FALSE(fs::exists(configPath()));
  }
}

TEST_F(ConfigsTest, LoadFromFileKeepsDefaultsAndRejectsWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
  };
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
    SCOPED_TRACE(c.text.substr(0, 80));
    write(configPath(), c.text);
    auto configs = NewConfigs(workDir_);
    const auto loaded = configs->LoadFromFile();
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(configs->MeterId, "m-1");
    EXPECT_EQ(configs->BatchSize, c.text.find("batch_size") != std::string::npos ? 20 : 1500);
    EXPECT_EQ(configs->BatchInterval, 900);
  }
}

TEST_F(ConfigsTest, LoadAndSaveReturnTheFileErrors) {
  Configs configs;
  configs.path = workDir_ + "/no-such-dir/config.json";
  const auto loaded = configs.LoadFromFile();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "open " + configs.path + ": No such file or directory");
  const auto saved = configs.SaveToFile();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Text(), ::testing::StartsWith("create " + configs.path));
  EXPECT_THAT(saved.error().Text(), EndsWith(": No such file or directory"));
}

TEST_F(ConfigsTest, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  const std::string old = R"({"meter_id":"m-old","batch_size":7})";
  write(configPath(), old);
  auto configs = NewConfigs(workDir_);
  ASSERT_TRUE(configs->LoadFromFile());
  configs->MeterId = "m-new";

  // The file size limit makes the write stop short, as a full disk would.
  const ChildResult child = runInChild(workDir_, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const auto saved = configs->SaveToFile();
    if (saved) ::_exit(4);
    // The child's own output is under the same limit: the exit code tells.
    if (saved.error().Text().find("File too large") == std::string::npos) ::_exit(5);
  });

  ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(quop::ReadFile(configPath()).value_or(""), old);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workDir_ + "/data")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigsTest, OutboxKeysAreOptionalKeptOnSaveAndLeftOutOfReports) {
  write(configPath(), R"({"meter_id":"m-1"})");
  auto plain = NewConfigs(workDir_);
  ASSERT_TRUE(plain->LoadFromFile());
  EXPECT_FALSE(plain->Outbox.OutboxMaxBytes);
  ASSERT_TRUE(plain->SaveToFile());
  EXPECT_THAT(quop::ReadFile(configPath()).value(), EndsWith(R"("batch_interval":900})"));

  write(configPath(), R"({"outbox_max_bytes":1048576,"meter_id":"m-1"})");
  auto sized = NewConfigs(workDir_);
  ASSERT_TRUE(sized->LoadFromFile());
  EXPECT_EQ(sized->Outbox.OutboxMaxBytes, 1048576);
  ASSERT_TRUE(sized->SaveToFile());
  EXPECT_THAT(quop::ReadFile(configPath()).value(), EndsWith(R"("batch_interval":900,"outbox_max_bytes":1048576})"));
  EXPECT_THAT(quop::json::EncodeJson(ConfigsForReport(*sized)).value(), EndsWith(R"("batch_interval":900})"));

  write(configPath(), R"({"outbox_max_bytes":"big"})");
  EXPECT_FALSE(NewConfigs(workDir_)->LoadFromFile());
}

// The saved time's offset, checked against the clock.
std::time_t parseRfc3339(const std::string& text) {
  std::tm parts{};
  EXPECT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << text;
  long offset = 0;
  if (text.back() != 'Z') {
    const std::string zone = text.substr(text.size() - 6);
    offset = (std::stol(zone.substr(1, 2)) * 3600 + std::stol(zone.substr(4, 2)) * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return ::timegm(&parts) - offset;
}

TEST_F(ConfigsTest, SaveToFileWritesAllFifteenKeysInOrderOwnerOnly) {
  write(configPath(), R"({"meter_id":"m-1","mqtt_server_password":"pw","batch_size":7})");
  auto configs = NewConfigs(workDir_);
  ASSERT_TRUE(configs->LoadFromFile());
  ASSERT_TRUE(fs::remove(configPath()));
  const std::time_t before = std::time(nullptr);

  ASSERT_TRUE(configs->SaveToFile());

  const std::string saved = quop::ReadFile(configPath()).value();
  const std::regex expected(
      R"re(\{"instance_address":"","mqtt_server_uri":"","mqtt_server_username":"","mqtt_server_password":"pw",)re"
      R"re("mqtt_client_id_prefix":"","log_file":"","log_level":"","log_format":"",)re"
      R"re("configured_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))","configured_by":"auto",)re"
      R"re("meter_id":"m-1","data_ex_url":"","dev_hub_token":"","batch_size":7,"batch_interval":900\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(saved, match, expected)) << saved;
  const std::time_t stamped = parseRfc3339(match[1]);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, std::time(nullptr));
  EXPECT_EQ(configs->ConfiguredBy, "auto");
  EXPECT_EQ(configs->ConfiguredAt, match[1]);
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);

  // The file is replaced as a whole, owner only whatever the old one's bits.
  ASSERT_EQ(::chmod(configPath().c_str(), 0644), 0);
  ASSERT_TRUE(configs->SaveToFile());
  EXPECT_EQ(testsupport::FileMode(configPath()), 0600u);
}

TEST(LocalTimeRfc3339, WritesTheZoneAsOffsetOrZ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTC0", "Z"}, {"XYZ-5:30", "+05:30"}, {"XYZ+3", "-03:00"}, {"XYZ-14", "+14:00"}};
  for (const auto& [zone, suffix] : cases) {
    testsupport::ScopedTimeZone timeZone(zone);
    const std::time_t before = std::time(nullptr);
    const std::string text = LocalTimeRfc3339();
    EXPECT_THAT(text, EndsWith(suffix)) << zone;
    const std::time_t parsed = parseRfc3339(text);
    EXPECT_GE(parsed, before) << text;
    EXPECT_LE(parsed, std::time(nullptr)) << text;
  }
}

}  // namespace
}  // namespace app
