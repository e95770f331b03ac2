// Opening one's own file for writing: a link in its place is refused
// naming it, whatever flags the caller gives, and what it leads to is never
// created, emptied or written.
#include "platform/regular_file_append.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logic/test_folder.h"
#include "platform/file_contents.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;

TEST(RegularFileAppendTest, ALinkIsRefusedNamingItAndWhatItLeadsToIsUntouched) {
  const struct {
    const char* what;
    int flags;
  } rows[] = {
      {"append", O_WRONLY | O_APPEND},
      {"append, made when missing", O_WRONLY | O_APPEND | O_CREAT},
      {"emptied", O_WRONLY | O_APPEND | O_CREAT | O_TRUNC},
      {"read and written", O_RDWR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TestFolder folder;
    const fs::path target = folder.path() / "target";
    const fs::path missing = folder.path() / "missing";
    std::ofstream(target) << "kept";
    for (const fs::path& leadsTo : {target, missing}) {
      const fs::path link = folder.path() / "link";
      fs::remove(link);
      fs::create_symlink(leadsTo, link);
      try {
        const UniqueFd file = openRegularFileForWriting(link, row.flags);
        ADD_FAILURE() << "the link was opened: " << file.valid();
      } catch (const NotRegularFileError& error) {
        EXPECT_EQ(std::string(error.what()), link.string() + " is a symbolic link, not a regular file");
      }
    }
    EXPECT_EQ(readFileContents(target), "kept");
    EXPECT_FALSE(fs::exists(missing));
  }
}

}  // namespace
}  // namespace mirn
