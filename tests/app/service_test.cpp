// The service binary as a child process: command line, fatal start-up stops, start-up
// logs and the main loop's first wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quop/utils/files.h"
#include "tests/support/child_process.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(workDir_ + "/data");
    fs::create_directory(workDir_ + "/defaults");
  }
  void TearDown() override { child_.Stop(); }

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testsupport::ReadTextFile(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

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

TEST_F(ServiceTest, BadCommandLinePrintsTheUsageAndExitsNonZero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, {"-c"}}) {
    fs::remove(output_);
    const int code = run(args);
    EXPECT_NE(code, 0) << args[0];
    EXPECT_NE(code, -1) << args[0];
    EXPECT_THAT(output(), HasSubstr("Work dir")) << args[0];
    EXPECT_THAT(output(), Not(HasSubstr("Starting"))) << args[0];
  }
}

TEST_F(ServiceTest, MissingSeedStopsWithTheCopyMessage) {
  EXPECT_EQ(run({"-c", workDir_}), 1);
  EXPECT_THAT(output(), HasSubstr("stat " + workDir_ + "/defaults/config.json: No such file or directory"
                                  "Can't copy config file.\n"));
}

TEST_F(ServiceTest, InvalidConfigStopsWithTheLoadMessage) {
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
  const std::vector<Case> cases = {
      {R"({"log_level":"debug","meter_id":""})", "<sysEvt> Waiting for state = CONFIGURED , current state = RUNNING"},
      {R"({"log_level":"debug","meter_id":"m-1"})",
       "<sysEvt> Waiting for state = NOT_CONFIGURED , current state = RUNNING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(output_);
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

  ASSERT_TRUE(waitFor(logFile, R"("msg":"Work directory : )" + workDir_ + "\"}\n")) << output();
  EXPECT_THAT(testsupport::ReadTextFile(logFile),
              HasSubstr(R"("level":"info","msg":"--------------Starting veltrun-zezire----------------"})"));
  // Before the log set-up, the seeding message goes to standard error as text.
  EXPECT_THAT(output(), HasSubstr("INFO\x1b[0m Config file doesn't exist.Loading default config\n"));
  EXPECT_TRUE(child_.Running());
}

TEST_F(ServiceTest, WithoutOptionTheWorkDirIsTheCurrentDirectory) {
  writeConfig(R"({"log_level":"info"})");
  child_.Start({"sh", "-c", "cd \"$0\" && exec \"$1\"", workDir_, VZ_SERVICE_BINARY}, output_);

  ASSERT_TRUE(waitFor(output_, "Work directory : ./\n")) << output();
  EXPECT_THAT(output(), Not(HasSubstr("Work dir  ")));
}

}  // namespace
