/*
 * Exercises the folder lookups under environments the tests build themselves: an absolute XDG
 * variable wins, otherwise the path hangs off HOME, and without a usable HOME an absolute home
 * folder must still be found. ScopedEnv objects set the variables before the calls and put the
 * earlier values back at scope end. The environment belongs to the whole process, so these tests
 * cannot share it with parallel threads.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace mirn {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, so the text must outlive the object; the callers pass string literals.
  const char* name_;
  // Empty means the variable was unset, which differs from set to "": the destructor then unsets
  // it again.
  std::optional<std::string> old_;
};

TEST(Folders, XdgVariablesWinOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> value;
    std::string expectedData, expectedCache, expectedConfig, expectedState;
  };
  const Case cases[] = {
      {"/xdg", "/xdg", "/xdg", "/xdg", "/xdg"},
      {"", "/home/u/.local/share", "/home/u/.cache", "/home/u/.config", "/home/u/.local/state"},
      {"relative/dir", "/home/u/.local/share", "/home/u/.cache", "/home/u/.config", "/home/u/.local/state"},
      {std::nullopt, "/home/u/.local/share", "/home/u/.cache", "/home/u/.config", "/home/u/.local/state"},
  };
  const ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnv data("XDG_DATA_HOME", c.value);
    const ScopedEnv cache("XDG_CACHE_HOME", c.value);
    const ScopedEnv config("XDG_CONFIG_HOME", c.value);
    const ScopedEnv state("XDG_STATE_HOME", c.value);
    EXPECT_EQ(applicationSupportDirectory(), c.expectedData);
    EXPECT_EQ(cachesDirectory(), c.expectedCache);
    EXPECT_EQ(configDirectory(), c.expectedConfig);
    EXPECT_EQ(stateDirectory(), c.expectedState);
  }
}

TEST(Folders, EmptyOrMissingHomeFallsBackToThePasswdEntry) {
  const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  for (const std::optional<std::string>& value : {std::optional<std::string>{""}, std::optional<std::string>{}}) {
    const ScopedEnv home("HOME", value);
    const auto home_folder = homeDirectory();
    EXPECT_FALSE(home_folder.empty());
    EXPECT_TRUE(home_folder.is_absolute());
    EXPECT_EQ(applicationSupportDirectory(), home_folder / ".local/share");
  }
}

}  // namespace
}  // namespace mirn
