// A fresh folder of a test's own, removed with its content when the test
// ends: under the system's temporary folder, or, for one that will hold
// sockets, directly in /tmp with a short name.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mirn::testing {

class TestFolder {
 public:
  TestFolder() : TestFolder(std::filesystem::temp_directory_path() / "mirn-logic-XXXXXX") {}
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 protected:
  // `pattern` ends in XXXXXX, which mkdtemp makes unique.
  explicit TestFolder(const std::filesystem::path& pattern) {
    std::string made = pattern.string();
    if (!::mkdtemp(made.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = made;
  }

 private:
  std::filesystem::path path_;
};

// A test folder for sockets and for what builds socket paths from it (an
// engine's temporary folder): a socket's path must fit 104 bytes, whatever
// the length of TMPDIR.
class SocketFolder : public TestFolder {
 public:
  SocketFolder() : TestFolder("/tmp/mirn-s-XXXXXX") {}
};

}  // namespace mirn::testing
