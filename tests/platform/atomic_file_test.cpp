/*
 * Checks that writing a file in one step leaves either the whole new content or the old file
 * untouched, with no temporary file beside it. The tests share a fixture that gives each one a
 * fresh folder, and they judge the outcome by reading the target back and counting the folder's
 * entries. The last test covers the sweep for temporary files that a writer left behind, and what
 * that sweep must spare.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace mirn {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folder.
    folder_ = fs::temp_directory_path() / ("mirn-atomic-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder from a run that ended before TearDown may still be here,
    // and its entries would spoil the counts.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Gives the owner full access again first, because a folder without write and search
    // permission cannot be emptied.
    fs::permissions(folder_, fs::perms::owner_all);
    fs::remove_all(folder_);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts direct children only, hidden ones included, so a temporary file left beside the target
  // raises the number.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {})); }

  fs::path folder_;
};

TEST_F(AtomicFileTest, ReplacesContentAndSetsMode) {
  const fs::path target = folder_ / "state.json";
  writeFileAtomically(target, "old");
  // The mode is passed while replacing an existing file, so the check below covers replacement and
  // not just creation.
  writeFileAtomically(target, "new", 0600);
  EXPECT_EQ(read(target), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailedReplaceKeepsOldFileAndLeavesNoTemporaryFile) {
  // The rename fails because the target is a non-empty folder; the temporary
  // file has been written by then.
  const fs::path target = folder_ / "blocked";
  fs::create_directories(target / "inside");
  EXPECT_THROW(writeFileAtomically(target, "data"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target));
  // The one entry is the target folder itself; a temporary file left behind would make it two.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingFolderFailsCleanly) {
  EXPECT_THROW(writeFileAtomically(folder_ / "absent" / "file", "data"), std::system_error);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(AtomicFileTest, WriteFailureMidWayKeepsOldContent) {
  // /dev/full-like failure: a file size limit makes the write itself fail.
  const fs::path target = folder_ / "big";
  writeFileAtomically(target, "old");
  // The size limit holds for a whole process, and without privilege a lowered hard limit cannot be
  // raised again, so it is set in a child that ends right after.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The text below has 25 bytes, so it cannot fit in 4. With SIGXFSZ ignored, a write past the
    // limit fails with EFBIG instead of killing the child.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child reports through its exit status: 0 for the expected exception, 1 for a write that
    // went through. It leaves by _exit so that exit handlers and buffers copied from the parent do
    // not run or flush twice.
    try {
      writeFileAtomically(target, "much more than four bytes");
    } catch (const std::system_error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, AbandonedTemporaryFilesOfTheWriterGoAndNothingElse) {
  const fs::path outside = folder_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "keep";
  const fs::path files = folder_ / "files";
  fs::create_directories(files);
  struct Entry {
    std::string name;
    std::string kind;
    // Whether the entry must survive the sweep.
    bool stays;
  };
  // Only a regular file goes, and only if its name is a dot, the target's name, ".tmp-" and
  // exactly six letters or digits. "aB3dE" has five, "aB3dE9x" has seven and "aB_dE9" has an
  // underscore, so those stay. The last three rows have fitting names but are not regular files.
  const Entry entries[] = {
      {".state.json.tmp-aB3dE9", "file", false},
      {".state.json.tmp-ZZZZZZ", "file", false},
      {"state.json", "file", true},
      {".state.json.tmp-aB3dE", "file", true},
      {".state.json.tmp-aB3dE9x", "file", true},
      {".state.json.tmp-aB_dE9", "file", true},
      {".other.json.tmp-aB3dE9", "file", true},
      {"state.json.tmp-aB3dE9", "file", true},
      {".state.json.tmp-L1nk00", "link", true},
      {".state.json.tmp-F1fo00", "fifo", true},
      {".state.json.tmp-D1r000", "folder", true},
  };
  for (const Entry& entry : entries) {
    const fs::path path = files / entry.name;
    if (entry.kind == "file") std::ofstream(path) << "x";
    if (entry.kind == "link") fs::create_symlink(outside / "secret", path);
    if (entry.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (entry.kind == "folder") fs::create_directories(path);
  }
  EXPECT_EQ(removeAbandonedTemporaryFiles(files / "state.json"), 2u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(files)) left.insert(entry.path().filename().string());
  for (const Entry& entry : entries) EXPECT_EQ(left.contains(entry.name), entry.stays) << entry.name;
  EXPECT_EQ(read(outside / "secret"), "keep");

  // Through a linked folder nothing is removed; a missing folder has nothing.
  std::ofstream(outside / ".state.json.tmp-aB3dE9") << "x";
  // The file just written has a name the sweep would remove, so it survives only because its
  // folder is reached through a link.
  fs::create_directory_symlink(outside, folder_ / "linked");
  EXPECT_EQ(removeAbandonedTemporaryFiles(folder_ / "linked" / "state.json"), 0u);
  EXPECT_TRUE(fs::exists(outside / ".state.json.tmp-aB3dE9"));
  EXPECT_EQ(removeAbandonedTemporaryFiles(folder_ / "absent" / "state.json"), 0u);
}

}  // namespace
}  // namespace mirn
