// The data root's lock file is written only when it is the engine's own: a
// file of another kind, with other names or of another user is refused with
// a text that names it and says how to mend it, and nothing is written to it
// or through it.
#include "engine/host/data_root_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "platform/own_folder.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHolder = "the engine on control socket /run/c.sock (pid 7)";

std::string contentOf(const fs::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

struct ForeignLock {
  friend void PrintTo(const ForeignLock& lock, std::ostream* out) { *out << lock.name; }
  std::string name;
  // Makes `lock`; `outside` is a file beside the data root.
  std::function<void(const fs::path& lock, const fs::path& outside)> make;
  std::string refusal;
  bool needsRoot = false;
};

class ForeignLockTest : public ::testing::TestWithParam<ForeignLock> {};

TEST_P(ForeignLockTest, IsRefusedNamedAndUntouched) {
  const ForeignLock& foreign = GetParam();
  if (foreign.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TestFolder folder;
  const fs::path root = folder.path() / "root";
  const fs::path lock = root / "engine.lock";
  const fs::path outside = folder.path() / "notes.txt";
  fs::create_directories(root);
  std::ofstream(outside) << "someone's notes\n";
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), past, 0), 0);
  foreign.make(lock, outside);

  try {
    lockDataRoot(OwnFolder::resolve(root), kHolder);
    ADD_FAILURE() << "the lock file was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "The data root's lock file " + lock.string() + " " + foreign.refusal +
                                             "; remove it and launch the engine again");
  }
  EXPECT_EQ(contentOf(outside), "someone's notes\n");
  struct stat status{};
  ASSERT_EQ(::stat(outside.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, past[1].tv_sec);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignLockTest,
    ::testing::Values(
        ForeignLock{"symbolicLink", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
                    "is a symbolic link"},
        ForeignLock{"danglingLink",
                    [](const fs::path& lock, const fs::path& outside) {
                      fs::create_symlink(outside.parent_path() / "made-through-the-link", lock);
                    },
                    "is a symbolic link"},
        ForeignLock{"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
                    "is not a regular file"},
        ForeignLock{"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "is a folder"},
        ForeignLock{"hardLink",
                    [](const fs::path& lock, const fs::path& outside) { fs::create_hard_link(outside, lock); },
                    "has other names (hard links)"},
        ForeignLock{"anotherUsersFile",
                    [](const fs::path& lock, const fs::path&) {
                      std::ofstream(lock) << "theirs\n";
                      if (::chown(lock.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
                    },
                    "belongs to another user", true}),
    [](const ::testing::TestParamInfo<ForeignLock>& info) { return info.param.name; });

// The engine's own lock file, as an earlier engine left it, is taken and
// names the new holder.
TEST(DataRootLockTest, AnEarlierEnginesLockFileIsTakenAndRewritten) {
  testing::TestFolder folder;
  const fs::path root = folder.path() / "root";
  fs::create_directories(root);
  std::ofstream(root / "engine.lock") << "the engine on control socket /run/a-much-longer-path/c.sock (pid 123456)";
  const UniqueFd lock = lockDataRoot(OwnFolder::resolve(root), kHolder);
  EXPECT_TRUE(lock.valid());
  EXPECT_EQ(contentOf(root / "engine.lock"), kHolder);
}

// The lock file is made in the folder the engine holds, whatever was put in
// the folder's place since it was opened.
TEST(DataRootLockTest, TheLockIsTakenInTheFolderHeldOpen) {
  testing::TestFolder folder;
  const fs::path root = folder.path() / "root";
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  const OwnFolder held = OwnFolder::resolve(root);
  fs::rename(root, folder.path() / "kept");
  fs::create_directory_symlink(outside, root);
  const UniqueFd lock = lockDataRoot(held, kHolder);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(contentOf(folder.path() / "kept" / "engine.lock"), kHolder);
}

}  // namespace
}  // namespace mirn
