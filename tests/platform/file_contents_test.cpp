// Whole-file reads, and reads that stop at a bound.
#include "platform/file_contents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirn {
namespace {

namespace fs = std::filesystem;

TEST(FileContentsTest, ABoundedReadAnswersOnlyFilesWithinTheBound) {
  const auto path = fs::temp_directory_path() / ("mirn-contents-" + std::to_string(::getpid()));
  std::ofstream(path) << std::string(1000, 'x');
  EXPECT_EQ(readFileUpTo(path, 1000), std::string(1000, 'x'));
  EXPECT_EQ(readFileUpTo(path, 999), std::nullopt);
  EXPECT_EQ(readFileContents(path), std::string(1000, 'x'));
  fs::remove(path);
  EXPECT_THROW(readFileUpTo(path, 1000), fs::filesystem_error);
  // A file without a size of its own is read to the bound only.
  EXPECT_EQ(readFileUpTo("/dev/zero", 100000), std::nullopt);
}

}  // namespace
}  // namespace mirn
