/*
 * Checks that makePrivateDirectory creates a folder, parents included, with access for its owner
 * alone, and accepts one that is already so. The parameterised test then puts something unsuitable
 * at the path first and expects a SocketDirectoryError naming it.
 */
#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "logic/test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, so a stray one would also break the comparison with 0700.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(PrivateDirectory, CreatedWithOwnerOnlyAccess) {
  testing::TestFolder folder;
  const fs::path directory = folder / "a" / "mirn-1";
  makePrivateDirectory(directory);
  EXPECT_EQ(modeOf(directory), 0700u);
  // An existing private folder is accepted as it is.
  makePrivateDirectory(directory);
}

enum class Intrusion { groupReadable, othersWritable, link, otherOwner, plainFile };

class NotPrivate : public ::testing::TestWithParam<Intrusion> {};

// Each case spoils just one property, so a missing check cannot hide behind another.
TEST_P(NotPrivate, FailsTheStart) {
  testing::TestFolder folder;
  const fs::path directory = folder / "mirn-7";
  switch (GetParam()) {
    case Intrusion::groupReadable:
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read);
      break;
    case Intrusion::othersWritable:
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms::owner_all | fs::perms::others_write);
      break;
    case Intrusion::link:
      fs::create_directory(folder / "elsewhere");
      // The target is itself private, which leaves the link as the only reason to refuse.
      fs::permissions(folder / "elsewhere", fs::perms::owner_all);
      fs::create_directory_symlink(folder / "elsewhere", directory);
      break;
    case Intrusion::otherOwner:
      // Changing the owner needs root, so the case is skipped for other users.
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
      fs::create_directory(directory);
      fs::permissions(directory, fs::perms::owner_all);
      ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
      break;
    case Intrusion::plainFile:
      std::ofstream(directory).put('x');
      break;
  }
  try {
    makePrivateDirectory(directory);
    FAIL() << "accepted " << directory;
  } catch (const SocketDirectoryError& error) {
    EXPECT_EQ(std::string(error.what()), "Socket directory " + directory.string() + " is not private");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotPrivate,
                         ::testing::Values(Intrusion::groupReadable, Intrusion::othersWritable, Intrusion::link,
                                           Intrusion::otherOwner, Intrusion::plainFile));

}  // namespace
}  // namespace mirn
