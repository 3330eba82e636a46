/*
 * Runs the file helpers on real files, links, pipes and kernel limits in a temporary directory, so
 * the expected error texts end in the system's own wording. The fixture's helpers build the
 * inputs, and results are read back through ReadFile or the file system. Modes are checked on
 * creation and on overwrite, since a mode argument counts only when the file is new.
 */
#include "quop/utils/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_files.h"

namespace quop {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& data) const {
    // The temporary stream closes at the end of this statement, so the data is on file before the
    // helper under test runs.
    std::ofstream(path(name), std::ios::binary) << data;
  }

  testsupport::TempDir dir_{"vz-files"};
};

TEST_F(FilesTest, FileExistsAnswersForEachKindOfPath) {
  write("file", "x");
  fs::create_directory(path("dir"));
  fs::create_symlink(path("file"), path("link-to-file"));
  fs::create_symlink(path("missing"), path("dangling"));
  // Links are judged by their target, hence true for "link-to-file" and false for "dangling"; the
  // last path fails because its parent is a regular file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"file", true},         {"missing", false},      {"dir", false},
      {"link-to-file", true}, {"dangling", false},     {"file/below-a-file", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(FileExists(path(name)), expected) << name;
}

TEST_F(FilesTest, CopyFileCopiesEveryByteAndCreatesWithTheGivenMode) {
  std::string data(200 * 1024, '\0');
  // The pattern repeats every 251 bytes, which divides no power-of-two buffer size, so a lost,
  // repeated or swapped block would show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  write("src", data);

  ASSERT_TRUE(CopyFile(path("src"), path("dst"), 0600));
  EXPECT_EQ(ReadFile(path("dst")).value(), data);
  EXPECT_EQ(testsupport::FileMode(path("dst")), 0600u);
}

TEST_F(FilesTest, CopyFileTruncatesAnExistingDestinationAndKeepsItsMode) {
  write("src", "short");
  write("dst", "a much longer old content");
  // 0640 differs from the 0600 passed below, which tells a kept mode from a newly applied one.
  ASSERT_EQ(::chmod(path("dst").c_str(), 0640), 0);

  ASSERT_TRUE(CopyFile(path("src"), path("dst"), 0600));
  EXPECT_EQ(ReadFile(path("dst")).value(), "short");
  EXPECT_EQ(testsupport::FileMode(path("dst")), 0640u);
}

TEST_F(FilesTest, CopyFileRefusesIrregularSourcesAndCreatesNothing) {
  write("file", "x");
  fs::create_directory(path("dir"));
  fs::create_symlink(path("file"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // "link" points to a regular file, so it is refused only if the link itself is examined. Opening
  // "fifo" for reading could block, as it has no writer.
  for (const std::string name : {"dir", "link", "fifo"}) {
    auto copied = CopyFile(path(name), path("dst"));
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error().Text(), path(name) + " is not a regular file");
    EXPECT_FALSE(fs::exists(path("dst"))) << name;
  }
}

TEST_F(FilesTest, CopyFileReportsMissingSourceAndUnwritableDestination) {
  auto missing = CopyFile(path("missing"), path("dst"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + path("missing") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path("dst")));

  write("src", "x");
  auto noDir = CopyFile(path("src"), path("no-dir/dst"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text(), "open " + path("no-dir/dst") + ": No such file or directory");
}

// A copy that fails part-way (here: the file size limit) must not leave a half-written
// file behind, or a later start would find a broken file instead of seeding it again.
TEST_F(FilesTest, CopyFileFailingPartWayRemovesTheFileItCreated) {
  write("src", std::string(8192, 'x'));
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ kills the process; once ignored, the write past the limit fails with EFBIG
  // instead.
  auto* previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // Only the soft limit drops, so it can be raised again without privileges. The 8192-byte source
  // had to be written before this.
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  // Limit and handler are process-wide, so both are restored before the first ASSERT on the
  // result, which could leave the test early.
  auto copied = CopyFile(path("src"), path("dst"));

  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(), "write " + path("dst") + ": File too large");
  EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(FilesTest, WriteFileCreatesWithModeTruncatesAndReadFileReadsBack) {
  ASSERT_TRUE(WriteFile(path("f"), "first content", 0600));
  EXPECT_EQ(testsupport::FileMode(path("f")), 0600u);
  ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(path("f"), "second", 0600));
  EXPECT_EQ(ReadFile(path("f")).value(), "second");
  EXPECT_EQ(testsupport::FileMode(path("f")), 0644u);

  auto missing = ReadFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace quop
