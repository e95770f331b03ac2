// Every test process of this library gets its own caches, configuration and
// data folders, so that no test reads or writes the user's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace mirn::testing {
namespace {

class IsolatedFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    // Container logs sync every line to storage; on a memory file system that
    // costs nothing, so tests that log thousands of lines stay quick.
    const std::filesystem::path memory = "/dev/shm";
    const std::filesystem::path base = std::filesystem::is_directory(memory) ? memory : std::filesystem::temp_directory_path();
    std::string pattern = (base / "mirn-engine-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    for (const char* name : {"caches", "config", "data"}) std::filesystem::create_directory(root_ / name);
    ::setenv("XDG_CACHE_HOME", (root_ / "caches").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
};

// gtest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new IsolatedFolders);

}  // namespace
}  // namespace mirn::testing
