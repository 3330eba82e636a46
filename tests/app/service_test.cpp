// The service binary as a child process: command line (help, version, the configuration
// check), fatal start-up stops, start-up logs in the terminal's and the journal's style,
// and the main loop's first wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "quop/utils/files.h"
#include "tests/support/child_process.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own temporary work directory, which also holds the child's captured output.
// Runs that end by themselves go through run(), which returns the exit code; a service that stays
// up is started through child_ and watched by polling files with waitFor().
class ServiceTest : public ::testing::Test {
 protected:
  // Makes the two directories but no files in them, so a test that writes nothing starts with
  // neither a configuration nor a seed.
  void SetUp() override {
    fs::create_directory(workDir_ + "/data");
    fs::create_directory(workDir_ + "/defaults");
  }
  // A failed ASSERT leaves a test before its own Stop(), so the child is also stopped here, while
  // the work directory still exists.
  void TearDown() override { child_.Stop(); }

  // The ASSERT ends only this helper, not the calling test: after a failed write the test is
  // marked failed but goes on.
  void writeConfig(const std::string& text) const {
    ASSERT_TRUE(quop::WriteFile(workDir_ + "/data/config.json", text, 0600));
  }
  std::string output() const { return testsupport::ReadTextFile(output_); }
  int run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{VZ_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunToCompletion(argv, output_, std::chrono::seconds(20));
  }
  // Waits up to 20 s until `file` contains `text`.
  static bool waitFor(const std::string& file, const std::string& text) {
    return testsupport::WaitUntil([&] { return testsupport::FileContains(file, text); }, std::chrono::seconds(20));
  }

  // The order of declaration matters: workDir_ and output_ are initialised from dir_, and child_,
  // declared last, is destroyed first, before the directory.
  testsupport::TempDir dir_{"vz-service"};
  const std::string workDir_ = dir_.Path();
  const std::string output_ = dir_ / "output.txt";
  testsupport::ChildProcess child_;
};

TEST_F(ServiceTest, HelpPrintsTheUsageAndExitsZero) {
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_THAT(output(), HasSubstr("-c"));
  EXPECT_THAT(output(), HasSubstr("Work dir"));
}

TEST_F(ServiceTest, VersionIsTheProjectsAndHelpListsTheOptions) {
  std::smatch version;
  const std::string project = testsupport::ReadTextFile(std::string(VZ_SOURCE_DIR) + "/CMakeLists.txt");
  // The match refers into `project`, so that string has to outlive `version`.
  // "project(veltrun-zezire VERSION 1.2.3" would capture "1.2.3", which keeps the test in step
  // with the build file.
  ASSERT_TRUE(std::regex_search(project, version, std::regex(R"(project\(veltrun-zezire VERSION ([0-9.]+))")));
  EXPECT_EQ(run({"--version"}), 0);
  // Equality, not a substring: the version line has to be the whole output.
  EXPECT_EQ(output(), "veltrun-zezire " + version[1].str() + "\n");

  fs::remove(output_);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_THAT(output(), HasSubstr("--version"));
  EXPECT_THAT(output(), HasSubstr("-t, --check"));
}

TEST_F(ServiceTest, CheckSaysOkOrNamesEveryProblemWithItsFileAndWritesNothing) {
  const std::string manifest = testsupport::ReadTextFile(std::string(VZ_SOURCE_DIR) + "/packaging/defaults/app-manifest.json");
  const std::string logFile = workDir_ + "/logs/service.log";
  // The seed names a log file in a directory that does not exist yet, so a check that opened the
  // log would leave a trace.
  const std::string goodSeed = R"({"log_file":")" + logFile + R"(","meter_id":"m-1"})";
  // `lines` holds the expected beginnings of the output lines, in order. An empty `manifest` means
  // that the file is absent.
  struct Case {
    std::string name;
    std::optional<std::string> config;  // data/config.json; none: only the seed
    std::string seed;
    std::optional<std::string> manifest;
    int code;
    std::vector<std::string> lines;
  };
  const std::string configPath = workDir_ + "/data/config.json";
  const std::string seedPath = workDir_ + "/defaults/config.json";
  const std::string manifestPath = workDir_ + "/defaults/app-manifest.json";
  // "own config" passes with a broken seed, because the seed does not count once data/config.json
  // exists. "both bad" expects two lines, configuration first and manifest second, so the check
  // must not stop at the first problem.
  const std::vector<Case> cases = {
      {"seed only", std::nullopt, goodSeed, manifest, 0, {"configuration OK"}},
      {"own config", R"({"batch_size":10})", "broken", manifest, 0, {"configuration OK"}},
      {"bad config", R"({"batch_size":"many"})", goodSeed, manifest, 1, {configPath + ": json: "}},
      {"bad seed", std::nullopt, "{\"meter_id\":", manifest, 1, {seedPath + ": json: "}},
      {"both bad", "not json", goodSeed, std::nullopt, 1, {configPath + ": json: ", manifestPath + ": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one work directory: without this, the configuration of "own config" would
    // still be there for "bad seed" and hide the seed.
    fs::remove(configPath);
    fs::remove(manifestPath);
    fs::remove(output_);
    if (c.config) writeConfig(*c.config);
    ASSERT_TRUE(quop::WriteFile(seedPath, c.seed, 0644));
    if (c.manifest) {
      ASSERT_TRUE(quop::WriteFile(manifestPath, *c.manifest, 0644));
    }

    EXPECT_EQ(run({"--check", "-c", workDir_}), c.code);
    std::vector<std::string> lines;
    std::istringstream text(output());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Fatal on purpose: equal sizes keep the index into c.lines within range below, and an extra
    // line of output fails as well.
    ASSERT_EQ(lines.size(), c.lines.size()) << output();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.lines[i]));
    // Nothing written: no seeded copy, no log file.
    EXPECT_EQ(fs::exists(configPath), c.config.has_value());
    EXPECT_FALSE(fs::exists(logFile));
  }
  // -t is the same check.
  fs::remove(configPath);
  // The last case of the table ran without a manifest, so it is written again.
  ASSERT_TRUE(quop::WriteFile(manifestPath, manifest, 0644));
  ASSERT_TRUE(quop::WriteFile(seedPath, goodSeed, 0644));
  EXPECT_EQ(run({"-t", "-c", workDir_}), 0);
}

TEST_F(ServiceTest, BadCommandLinePrintsTheUsageAndExitsNonZero) {
  // An unknown option, and -c without its value. The first element spells out its type so that the
  // list's element type can be deduced; the second takes it over.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, {"-c"}}) {
    fs::remove(output_);
    const int code = run(args);
    EXPECT_NE(code, 0) << args[0];
    // A process's own exit status lies between 0 and 255, so -1 cannot be one and is ruled out
    // separately.
    EXPECT_NE(code, -1) << args[0];
    EXPECT_THAT(output(), HasSubstr("Work dir")) << args[0];
    EXPECT_THAT(output(), Not(HasSubstr("Starting"))) << args[0];
  }
}

TEST_F(ServiceTest, MissingSeedStopsWithTheCopyMessage) {
  EXPECT_EQ(run({"-c", workDir_}), 1);
  // The two literals join without a line break: the output has to read "...No such file or
  // directoryCan't copy config file."
  EXPECT_THAT(output(), HasSubstr("stat " + workDir_ + "/defaults/config.json: No such file or directory"
                                  "Can't copy config file.\n"));
}

TEST_F(ServiceTest, InvalidConfigStopsWithTheLoadMessage) {
  // The first text is cut-off JSON, the second is well-formed with a value of the wrong type; both
  // have to stop the service in the same way.
  for (const std::string config : {"{\"meter_id\":", R"({"batch_size":"many"})"}) {
    fs::remove(output_);
    writeConfig(config);
    EXPECT_EQ(run({"-c", workDir_}), 1) << config;
    EXPECT_THAT(output(), HasSubstr("json: ")) << config;
    EXPECT_THAT(output(), HasSubstr("Can't load config file.\n")) << config;
    EXPECT_THAT(output(), Not(HasSubstr("Starting"))) << config;
  }
}

TEST_F(ServiceTest, ValidConfigStartsAndWaitsInTheMainLoop) {
  // A reachable broker, a dev token and a loopback endpoint: messaging start-up and the
  // hub-token step come before the main loop and pass quickly.
  testsupport::MosquittoBroker broker;
  broker.Start();
  struct Case {
    std::string config;
    std::string waitLine;
  };
  // The state waited for is the opposite of the present one: with an empty meter id the loop waits
  // for CONFIGURED, with "m-1" for NOT_CONFIGURED.
  const std::vector<Case> cases = {
      {R"({"log_level":"debug","meter_id":""})", "<sysEvt> Waiting for state = CONFIGURED , current state = RUNNING"},
      {R"({"log_level":"debug","meter_id":"m-1"})",
       "<sysEvt> Waiting for state = NOT_CONFIGURED , current state = RUNNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(output_);
    // substr(1) drops the opening brace of the case's object, so its members and closing brace
    // complete the object begun here.
    writeConfig(R"({"dev_hub_token":"t","data_ex_url":"http://127.0.0.1:9/upload","mqtt_server_uri":")" +
                broker.Uri() + "\"," + c.config.substr(1));
    child_.Start({VZ_SERVICE_BINARY, "-c", workDir_}, output_);

    ASSERT_TRUE(waitFor(output_, c.waitLine)) << output();
    const std::string text = output();
    EXPECT_THAT(text, StartsWith("Work dir  " + workDir_ + "\n"));
    EXPECT_THAT(text, HasSubstr(" --------------Starting veltrun-zezire----------------\n"));
    EXPECT_THAT(text, HasSubstr(" Work directory : " + workDir_ + "\n"));
    EXPECT_THAT(text, HasSubstr("<sysEvt> New APP state = NOT_CONFIGURED"));
    EXPECT_THAT(text, HasSubstr("<main> Hub token is set."));
    EXPECT_TRUE(child_.Running());
    child_.Stop();
  }
}

TEST_F(ServiceTest, SeedsTheConfigAndLogsJsonToTheConfiguredFile) {
  const std::string logFile = workDir_ + "/logs/service.log";
  ASSERT_TRUE(quop::WriteFile(workDir_ + "/defaults/config.json",
                              R"({"log_file":")" + logFile + R"(","log_format":"json","log_level":"info"})", 0644));
  child_.Start({VZ_SERVICE_BINARY, "-c", workDir_}, output_);

  // The closing brace and line break are part of the text, so the wait ends only when the whole
  // record is in the file.
  ASSERT_TRUE(waitFor(logFile, R"("msg":"Work directory : )" + workDir_ + "\"}\n")) << output();
  EXPECT_THAT(testsupport::ReadTextFile(logFile),
              HasSubstr(R"("level":"info","msg":"--------------Starting veltrun-zezire----------------"})"));
  // Before the log set-up, the seeding message goes to standard error as text.
  EXPECT_THAT(output(), HasSubstr("INFO\x1b[0m Config file doesn't exist.Loading default config\n"));
  EXPECT_TRUE(child_.Running());
}

// What systemd sets when standard error is the journal: the device and inode of that file.
std::string journalStreamOf(const std::string& path) {
  // `struct` is needed because stat is also the name of a function.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  // Both numbers in decimal with a colon between, for example "2049:131".
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST_F(ServiceTest, UnderTheJournalLinesCarryTheirPriorityAndNoTimeOrColour) {
  // A log file that cannot be opened (below a file) gives an error line on standard error.
  const std::string config = R"({"log_file":")" + workDir_ + R"(/data/config.json/x.log","mqtt_server_uri":"tcp://127.0.0.1:9",)";
  struct Case {
    std::string name;
    std::string format;
    bool rightStream;
    std::vector<std::string> expected;
  };
  // The digits are syslog priorities: 3 for an error, 6 for information. In JSON format the
  // priority stands before the object, not inside it.
  const std::vector<Case> cases = {
      {"text", "", true, {"<3>ERROR Can't open log file", "<6>INFO --------------Starting veltrun-zezire"}},
      {"json", "json", true, {R"(<3>{"time":")", R"("level":"error","msg":"Can't open log file)"}},
      // A stream that names another file is no journal: the usual text lines.
      {"other file", "", false, {"\x1b[31mERROR\x1b[0m Can't open log file", "\x1b[32mINFO\x1b[0m --------------Starting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output_);
    // The file has to exist before the start, since its inode goes into JOURNAL_STREAM.
    ASSERT_TRUE(quop::WriteFile(output_, "", 0600));
    // `config` ends with a comma inside an open object; this adds the last member and the closing
    // brace.
    writeConfig(config + R"("log_format":")" + c.format + R"("})");
    // Set before the start, because the child inherits its environment then. The wrong stream is
    // the work directory's own device and inode: a well-formed value that does not match standard
    // error.
    testsupport::ScopedEnv journal("JOURNAL_STREAM", c.rightStream ? journalStreamOf(output_) : journalStreamOf(workDir_));
    child_.Start({VZ_SERVICE_BINARY, "-c", workDir_}, output_);
    ASSERT_TRUE(waitFor(output_, "Work directory : ")) << output();
    // Stopped before the output is read, so that the check of each line does not meet one still
    // being written.
    child_.Stop();
    const std::string text = output();
    for (const auto& part : c.expected) EXPECT_THAT(text, HasSubstr(part));
    if (c.rightStream) {
      EXPECT_THAT(text, Not(HasSubstr("\x1b[")));
      // Every log line starts with its priority; only the work dir line, which is no log line, does not.
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Work dir  ")) {
          // MatchesRegex has to match the whole line, hence the trailing ".*". Priorities 0 and 1
          // would fail here.
          EXPECT_THAT(line, ::testing::MatchesRegex("<[2-7]>.*")) << line;
        }
      }
    } else {
      EXPECT_THAT(text, ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    }
  }
}

TEST_F(ServiceTest, WithoutOptionTheWorkDirIsTheCurrentDirectory) {
  writeConfig(R"({"log_level":"info"})");
  // sh takes the first argument after the script as $0 and the next as $1, so the paths need no
  // quoting of their own. exec replaces the shell with the service, which makes child_ hold the
  // service's process and not a shell around it.
  child_.Start({"sh", "-c", "cd \"$0\" && exec \"$1\"", workDir_, VZ_SERVICE_BINARY}, output_);

  ASSERT_TRUE(waitFor(output_, "Work directory : ./\n")) << output();
  // That line belongs to a start with -c; here the directory appears only in the log, as "./".
  EXPECT_THAT(output(), Not(HasSubstr("Work dir  ")));
}

}  // namespace
