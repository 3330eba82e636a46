// The Debian package that CPack makes from this build: its contents, modes and control
// data read with dpkg-deb, and (as root only) its whole life on this machine: install,
// a start from the installed paths against a private broker, upgrade, remove and purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quop/utils/files.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server_fixture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kUser = "veltrun-zezire";
const std::string kWorkDir = "/var/lib/veltrun-zezire";

struct Outcome {
  int code;
  std::string output;
};

Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 120s) {
  testsupport::TempDir dir("vz-package-run");
  const std::string output = dir / "output.txt";
  const int code = testsupport::RunToCompletion(argv, output, timeout);
  return {code, testsupport::ReadTextFile(output)};
}

std::string hostArch() {
  std::string arch = run({"dpkg", "--print-architecture"}).output;
  while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
  return arch;
}

// The .deb the package_build test made: veltrun-zezire_<version>_<arch>.deb.
std::string packageFile() {
  return std::string(VZ_PACKAGE_OUTPUT_DIR) + "/veltrun-zezire_" + VZ_PROJECT_VERSION + "_" + hostArch() + ".deb";
}

// dpkg's state of the package: "installed", "config-files", or empty when dpkg does not
// know it.
std::string packageState() {
  const Outcome state = run({"dpkg-query", "-W", "-f=${db:Status-Status}", "veltrun-zezire"});
  return state.code == 0 ? state.output : "";
}

std::string sourceFile(const std::string& path) {
  return testsupport::ReadTextFile(std::string(VZ_SOURCE_DIR) + "/" + path);
}

TEST(PackageContentsTest, ShipsTheBinaryDefaultsUnitAndWorkDirWithTheirModes) {
  const std::string deb = packageFile();
  ASSERT_TRUE(fs::exists(deb)) << deb;
  const Outcome listing = run({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(listing.code, 0) << listing.output;

  struct Entry {
    const char* mode;
    const char* path;
  };
  const Entry expected[] = {
      {"-rwxr-xr-x root/root", "./usr/bin/veltrun-zezire"},
      {"-rw-r--r-- root/root", "./usr/share/veltrun-zezire/defaults/config.json"},
      {"-rw-r--r-- root/root", "./usr/share/veltrun-zezire/defaults/app-manifest.json"},
      {"-rw-r--r-- root/root", "./lib/systemd/system/veltrun-zezire.service"},
      {"-rw-r--r-- root/root", "./usr/share/doc/veltrun-zezire/copyright"},
      {"-rw-r--r-- root/root", "./usr/share/doc/veltrun-zezire/changelog.gz"},
      {"-rw-r--r-- root/root", "./usr/share/doc/veltrun-zezire/README.md"},
      {"-rw-r--r-- root/root", "./usr/share/doc/veltrun-zezire/docs/operating.md"},
      {"-rw-r--r-- root/root", "./usr/share/doc/veltrun-zezire/docs/architecture.md"},
      {"-rw-r--r-- root/root", "./usr/share/man/man8/veltrun-zezire.8.gz"},
      {"drwxr-xr-x root/root", "./var/lib/veltrun-zezire/"},
      {"lrwxrwxrwx root/root", "./var/lib/veltrun-zezire/defaults -> /usr/share/veltrun-zezire/defaults"},
  };
  for (const auto& entry : expected) {
    const std::regex line(std::string("(^|\n)") + entry.mode + R"( +\d+ [-0-9]+ [:0-9]+ )" +
                          std::regex_replace(entry.path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "(\n|$)");
    EXPECT_TRUE(std::regex_search(listing.output, line)) << entry.mode << " " << entry.path << "\n" << listing.output;
  }
  // data/ is the service's own: never shipped, so an upgrade never touches it.
  EXPECT_THAT(listing.output, Not(HasSubstr("/data")));

  // What is shipped is what the source holds.
  testsupport::TempDir tree("vz-package-tree");
  ASSERT_EQ(run({"dpkg-deb", "--extract", deb, tree.Path()}).code, 0);
  for (const auto& [shipped, source] : std::vector<std::pair<std::string, std::string>>{
           {"/lib/systemd/system/veltrun-zezire.service", "packaging/veltrun-zezire.service"},
           {"/usr/share/veltrun-zezire/defaults/config.json", "packaging/defaults/config.json"},
           {"/usr/share/veltrun-zezire/defaults/app-manifest.json", "packaging/defaults/app-manifest.json"},
           {"/usr/share/doc/veltrun-zezire/README.md", "README.md"},
           {"/usr/share/doc/veltrun-zezire/docs/operating.md", "docs/operating.md"},
       }) {
    EXPECT_EQ(testsupport::ReadTextFile(tree.Path() + shipped), sourceFile(source)) << shipped;
  }
  const Outcome help = run({tree.Path() + "/usr/bin/veltrun-zezire", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.output, HasSubstr("Work dir"));
}

TEST(PackageContentsTest, ControlDataNamesTheLibrariesAndTheMaintainerScripts) {
  const std::string deb = packageFile();
  const auto field = [&](const std::string& name) { return run({"dpkg-deb", "--field", deb, name}).output; };
  EXPECT_EQ(field("Package"), "veltrun-zezire\n");
  EXPECT_EQ(field("Version"), std::string(VZ_PROJECT_VERSION) + "\n");
  EXPECT_EQ(field("Architecture"), hostArch() + "\n");
  // Found by dpkg-shlibdeps in the binary, with versions; adduser is for the scripts.
  const std::string depends = field("Depends");
  for (const char* library : {"libc6 (>= ", "libdeflate0", "libssl3 (>= ", "adduser"}) {
    EXPECT_THAT(depends, HasSubstr(library));
  }

  const Outcome info = run({"dpkg-deb", "--info", deb});
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(std::regex_search(info.output, std::regex(std::string(R"(\* +)") + script + " +#!/bin/sh")))
        << script << " not an executable shell script\n"
        << info.output;
  }
}

TEST(PackageContentsTest, LintianFindsNoErrors) {
  if (run({"sh", "-c", "command -v lintian"}).code != 0) GTEST_SKIP() << "lintian is not installed";
  const Outcome lintian = run({"lintian", "--fail-on", "error", packageFile()}, 300s);
  EXPECT_EQ(lintian.code, 0) << lintian.output;
  EXPECT_THAT(lintian.output, Not(HasSubstr("E: ")));
}

TEST(PackageContentsTest, ShippedUnitIsHardened) {
  const Outcome analysis =
      run({"systemd-analyze", "security", "--offline=true", std::string(VZ_SOURCE_DIR) + "/packaging/veltrun-zezire.service"});
  if (analysis.code == -1 || analysis.output.find("Overall exposure level") == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot score units offline here: " << analysis.output;
  }
  std::smatch score;
  ASSERT_TRUE(std::regex_search(analysis.output, score, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")));
  EXPECT_LT(std::stod(score[1]), 2.5) << analysis.output;
}

// As root: the package's life on this machine. Everything it installs is purged again.
class PackageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs only as root";
    if (const std::string state = packageState(); !state.empty()) {
      GTEST_SKIP() << "veltrun-zezire is known to dpkg here already (" << state << "); it is left alone";
    }
    // One install test at a time on this machine.
    lock_ = ::open("/tmp/vz-package-install.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
  }
  void TearDown() override {
    service_.Stop();
    if (lock_ >= 0) {
      (void)apt({"purge", "-y", "veltrun-zezire"});
      ::close(lock_);
    }
  }

  static Outcome apt(std::vector<std::string> args) {
    std::vector<std::string> argv{"apt-get", "-q", "-o", "DPkg::Lock::Timeout=300", "--no-install-recommends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 400s);
  }

  // Starts the installed binary as the service user, with the work dir of the unit.
  void startInstalled(testsupport::NotifySocket& socket) {
    // The service user may send to the socket.
    fs::permissions(fs::path(socket.Path()).parent_path(), fs::perms(0711));
    fs::permissions(socket.Path(), fs::perms(0666));
    testsupport::ScopedEnv notify("NOTIFY_SOCKET", socket.Path());
    service_.Start({"setpriv", "--reuid", kUser, "--regid", kUser, "--clear-groups", "--", "/usr/bin/veltrun-zezire",
                    "-c", kWorkDir},
                   output_);
  }
  std::string output() const { return testsupport::ReadTextFile(output_); }

  static std::string ownerOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "";
    const passwd* owner = ::getpwuid(info.st_uid);
    return owner != nullptr ? owner->pw_name : std::to_string(info.st_uid);
  }

  int lock_ = -1;
  testsupport::TempDir dir_{"vz-package-install"};
  const std::string output_ = dir_ / "service.txt";
  testsupport::ChildProcess service_;
};

TEST_F(PackageInstallTest, InstallsRunsUpgradesRemovesAndPurges) {
  const std::string deb = packageFile();
  const Outcome installed = apt({"install", "-y", deb});
  ASSERT_EQ(installed.code, 0) << installed.output;

  // A system user of its own, and a work dir that belongs to it.
  const passwd* user = ::getpwnam(kUser);
  ASSERT_NE(user, nullptr);
  EXPECT_LT(user->pw_uid, 1000u);
  EXPECT_EQ(std::string(user->pw_dir), kWorkDir);
  EXPECT_NE(::getgrnam(kUser), nullptr);
  EXPECT_EQ(ownerOf(kWorkDir), kUser);
  EXPECT_EQ(ownerOf(kWorkDir + "/data"), kUser);
  EXPECT_EQ(testsupport::FileMode(kWorkDir + "/data"), 0700u);
  EXPECT_EQ(testsupport::ReadTextFile(kWorkDir + "/defaults/config.json"), sourceFile("packaging/defaults/config.json"));

  // The installed binary, run as the service user as the unit's ExecStartPre does: its
  // version, and a check of the installed defaults that writes nothing.
  const auto asServiceUser = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"setpriv", "--reuid", kUser, "--regid", kUser, "--clear-groups", "--",
                                  "/usr/bin/veltrun-zezire"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  const Outcome version = asServiceUser({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.output, ::testing::MatchesRegex("veltrun-zezire [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  const Outcome check = asServiceUser({"--check", "-c", kWorkDir});
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_EQ(check.output, "configuration OK\n");
  EXPECT_FALSE(fs::exists(kWorkDir + "/data/config.json"));
  EXPECT_THAT(sourceFile("packaging/veltrun-zezire.service"),
              HasSubstr("\nExecStartPre=/usr/bin/veltrun-zezire --check -c /var/lib/veltrun-zezire\n"));

  // First start from the installed paths: the configuration is seeded from the installed
  // defaults (their broker address is no broker here; it keeps trying).
  {
    testsupport::NotifySocket socket;
    startInstalled(socket);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return output().find("Work directory : /var/lib/veltrun-zezire") != std::string::npos; }, 30s))
        << output();
    EXPECT_EQ(testsupport::ReadTextFile(kWorkDir + "/data/config.json"), sourceFile("packaging/defaults/config.json"));
    EXPECT_EQ(ownerOf(kWorkDir + "/data/config.json"), kUser);
    EXPECT_EQ(testsupport::FileMode(kWorkDir + "/data/config.json"), 0600u);
    service_.Stop();
  }

  // Configured for a private broker and endpoint, it posts what it receives.
  testsupport::MosquittoBroker broker;
  broker.Start();
  testsupport::HttpServerFixture endpoint;
  std::string config = testsupport::ReadTextFile(kWorkDir + "/data/config.json");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {R"("mqtt_server_uri":"tcp://localhost:1883")", R"("mqtt_server_uri":")" + broker.Uri() + "\""},
           {R"("meter_id":"")", R"("meter_id":"m-installed")"},
           {R"("data_ex_url":"")", R"("data_ex_url":")" + endpoint.Url("/events") + "\""},
           {R"("dev_hub_token":"")", R"("dev_hub_token":"dev-token-1")"},
           {R"("batch_size":1500)", R"("batch_size":1)"},
           {R"("batch_interval":900)", R"("batch_interval":1)"},
       }) {
    const auto at = config.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    config.replace(at, key.size(), value);
  }
  ASSERT_TRUE(quop::WriteFile(kWorkDir + "/data/config.json", config, 0600));
  {
    testsupport::NotifySocket socket;
    startInstalled(socket);
    ASSERT_EQ(socket.Receive(30s), "READY=1") << output();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return output().find("Starting integration flow") != std::string::npos; }, 30s))
        << output();
    testsupport::MqttPeer peer(broker.Uri());
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0",
                             R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":2.5,"uid":"i-1"})"));
    // The status line counts the reading and, with a batch every second, posted batches.
    std::string seen;
    EXPECT_TRUE(socket.ReceiveContaining("readings received: 1, batches posted: ", 30s, &seen)) << seen << output();
    ASSERT_TRUE(endpoint.WaitForRequests(1, 5s));
    service_.Stop();
  }

  // It wrote nothing outside its work dir.
  const Outcome written = run({"sh", "-c",
                               "find / /tmp /var/tmp /dev/shm /run -xdev -user veltrun-zezire 2>/dev/null | "
                               "grep -v '^/var/lib/veltrun-zezire\\(/\\|$\\)' | sort -u"});
  EXPECT_THAT(written.output, IsEmpty());

  // An upgrade keeps data/: the changed configuration and the outbox.
  fs::create_directories(kWorkDir + "/data/outbox");
  ASSERT_TRUE(quop::WriteFile(kWorkDir + "/data/outbox/batch-1", "waiting", 0600));
  const Outcome upgraded = apt({"install", "--reinstall", "-y", deb});
  ASSERT_EQ(upgraded.code, 0) << upgraded.output;
  EXPECT_EQ(testsupport::ReadTextFile(kWorkDir + "/data/config.json"), config);
  EXPECT_EQ(testsupport::ReadTextFile(kWorkDir + "/data/outbox/batch-1"), "waiting");
  EXPECT_EQ(testsupport::FileMode(kWorkDir + "/data"), 0700u);
  EXPECT_EQ(ownerOf(kWorkDir + "/data"), kUser);

  // Removing keeps data/ and the user; only the program goes.
  const Outcome removed = apt({"remove", "-y", "veltrun-zezire"});
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(fs::exists("/usr/bin/veltrun-zezire"));
  EXPECT_EQ(testsupport::ReadTextFile(kWorkDir + "/data/config.json"), config);
  EXPECT_TRUE(fs::exists(kWorkDir + "/data/outbox/batch-1"));
  EXPECT_NE(::getpwnam(kUser), nullptr);
  EXPECT_EQ(packageState(), "config-files");

  // Purging ends with the work dir and the user.
  const Outcome purged = apt({"purge", "-y", "veltrun-zezire"});
  ASSERT_EQ(purged.code, 0) << purged.output;
  EXPECT_FALSE(fs::exists(kWorkDir));
  EXPECT_EQ(::getpwnam(kUser), nullptr);
  EXPECT_EQ(::getgrnam(kUser), nullptr);
  EXPECT_EQ(packageState(), "");
}

}  // namespace
