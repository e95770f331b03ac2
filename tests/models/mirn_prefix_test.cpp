/*
 * Checks how DataRootResolver picks the data root and derives the data and socket paths from it.
 * An override beats MIRN_PREFIX, which beats a directory below XDG_DATA_HOME or, without that,
 * below .local/share. Scoped guards change the environment and current directory and restore them.
 * Each test builds its own resolver, because the first read closes a resolver to further
 * overrides; the process-wide MirnPrefix is touched only inside a death test.
 */
#include "models/mirn_prefix.h"

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>

#include "environment_guard.h"

namespace mirn {
namespace {

using testing::ScopedEnvironmentVariable;
using testing::ScopedTemporaryCurrentDirectory;

struct RootCase {
  friend void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::optional<std::string> override;
  std::optional<std::string> prefix;  // MIRN_PREFIX; absent means unset
  // "{cwd}" stands for the current directory and "{xdg}" for $XDG_DATA_HOME.
  std::string root;
  // Has no trailing separator even where root keeps one: root "/tmp/b/" gives "/tmp/b". The file
  // system root stays "/".
  std::string dataPath;
  std::string socketPath;
};

// Expected paths need markers because the temporary directory gets its name at run time. A value
// must not contain its own marker: the search restarts from the beginning after each replacement
// and would never end.
std::string expand(std::string text, const std::string& cwd, const std::string& xdg) {
  for (const auto& [marker, value] : {std::pair{std::string("{cwd}"), cwd}, std::pair{std::string("{xdg}"), xdg}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.replace(at, marker.size(), value);
  }
  return text;
}

class DataRootTable : public ::testing::TestWithParam<RootCase> {};

TEST_P(DataRootTable, ResolvesRootDataPathAndSocketPath) {
  const RootCase& c = GetParam();
  // Declared first, so it is destroyed last, after the variables have been restored. Its path is
  // read back from the system after the switch, so it matches what the resolver sees even if the
  // temporary directory is reached through a symbolic link.
  const ScopedTemporaryCurrentDirectory cwd;
  const std::string xdg = (cwd.path() / "xdg-data").string();
  const ScopedEnvironmentVariable xdgData("XDG_DATA_HOME", xdg);
  // An absent prefix unsets the variable, so a value inherited from the calling shell can't affect
  // the result.
  const ScopedEnvironmentVariable prefix("MIRN_PREFIX", c.prefix);

  DataRootResolver resolver;
  if (c.override) resolver.setOverride(*c.override);

  EXPECT_EQ(resolver.root().string(), expand(c.root, cwd.path().string(), xdg));
  EXPECT_EQ(resolver.dataPath(), expand(c.dataPath, cwd.path().string(), xdg));
  EXPECT_EQ(resolver.socketPath(), expand(c.socketPath, cwd.path().string(), xdg));
}

// A prefix is normalised and made absolute, so "rel/./x/../dir" becomes {cwd}/rel/dir. An override
// is used as written, so "/x/../y" keeps its dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataRootTable,
    ::testing::Values(
        RootCase{"ApplicationSupportWithoutPrefix", std::nullopt, std::nullopt, "{xdg}/software.quorvantic.Mirn",
                 "{xdg}/software.quorvantic.Mirn", "{xdg}/software.quorvantic.Mirn/engine.sock"},
        RootCase{"PrefixIsStandardised", std::nullopt, "/tmp/a/../b", "/tmp/b", "/tmp/b", "/tmp/b/engine.sock"},
        RootCase{"PrefixTrailingSeparatorLeftOutOfPaths", std::nullopt, "/tmp/b/", "/tmp/b/", "/tmp/b",
                 "/tmp/b/engine.sock"},
        RootCase{"RelativePrefixUnderCurrentDirectory", std::nullopt, "rel/./x/../dir", "{cwd}/rel/dir",
                 "{cwd}/rel/dir", "{cwd}/rel/dir/engine.sock"},
        RootCase{"EmptyPrefixIsCurrentDirectory", std::nullopt, "", "{cwd}/", "{cwd}", "{cwd}/engine.sock"},
        RootCase{"OverrideWinsOverPrefix", "/over/ride", "/tmp/b", "/over/ride", "/over/ride",
                 "/over/ride/engine.sock"},
        RootCase{"OverrideKeptWithDotDot", "/x/../y", std::nullopt, "/x/../y", "/x/../y", "/x/../y/engine.sock"},
        RootCase{"OverrideWithTrailingSeparator", "/x/", std::nullopt, "/x/", "/x", "/x/engine.sock"},
        RootCase{"OverrideAtFileSystemRoot", "/", std::nullopt, "/", "/", "/engine.sock"}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return info.param.name; });

TEST(DataRoot, LastOverrideBeforeFirstReadWins) {
  DataRootResolver resolver;
  resolver.setOverride("/first");
  resolver.setOverride("/second");
  EXPECT_EQ(resolver.dataPath(), "/second");
}

TEST(DataRoot, PrefixChangeShowsInNextRead) {
  ScopedEnvironmentVariable prefix("MIRN_PREFIX", "/one");
  DataRootResolver resolver;
  EXPECT_EQ(resolver.dataPath(), "/one");
  // Reading closes the resolver to overrides but does not cache the prefix; the next read looks at
  // the environment again.
  prefix.set("/two");
  EXPECT_EQ(resolver.dataPath(), "/two");
}

TEST(DataRoot, WithoutHomeStillResolves) {
  const ScopedEnvironmentVariable home("HOME", std::nullopt);
  const ScopedEnvironmentVariable xdgData("XDG_DATA_HOME", std::nullopt);
  const ScopedEnvironmentVariable prefix("MIRN_PREFIX", std::nullopt);
  DataRootResolver resolver;
  const std::string dataPath = resolver.dataPath();
  // The part in between depends on the account that runs the tests, so only the absolute form and
  // the ending are checked.
  EXPECT_TRUE(dataPath.starts_with("/"));
  EXPECT_TRUE(dataPath.ends_with("/.local/share/software.quorvantic.Mirn")) << dataPath;
}

TEST(DataRoot, RelativePrefixWithVanishedCurrentDirectoryStillResolves) {
  const ScopedTemporaryCurrentDirectory cwd;
  // With its directory gone, the process can't look up its current directory, so the prefix can't
  // be made absolute. The normalised relative path is returned instead: "rel/../dir" becomes
  // "dir". The guard's destructor copes with the directory being gone already.
  std::filesystem::remove(cwd.path());
  const ScopedEnvironmentVariable prefix("MIRN_PREFIX", "rel/../dir");
  DataRootResolver resolver;
  EXPECT_EQ(resolver.dataPath(), "dir");
}

using DataRootDeathTest = ::testing::Test;

// EXPECT_DEATH treats this as a regular expression matched against the child's error output, hence
// the escaped dots and parentheses.
constexpr const char* kLateOverrideMessage =
    "MirnPrefix\\.setOverride\\(\\) called after MirnPrefix\\.root was already accessed";

// Each block runs in a child process, so stopping it does not end the test run. The three blocks
// show that root(), dataPath() and socketPath() each close the resolver on their own.
TEST_F(DataRootDeathTest, OverrideAfterAnyReadStopsTheProcess) {
  const ScopedEnvironmentVariable prefix("MIRN_PREFIX", "/tmp/b");
  EXPECT_DEATH(
      {
        DataRootResolver resolver;
        resolver.root();
        resolver.setOverride("/late");
      },
      kLateOverrideMessage);
  EXPECT_DEATH(
      {
        DataRootResolver resolver;
        resolver.dataPath();
        resolver.setOverride("/late");
      },
      kLateOverrideMessage);
  EXPECT_DEATH(
      {
        DataRootResolver resolver;
        resolver.socketPath();
        resolver.setOverride("/late");
      },
      kLateOverrideMessage);
}

TEST_F(DataRootDeathTest, ProcessWideRootFixesItsOverrideAtFirstRead) {
  // The changes to the process-wide root stay in the child, so other tests never see them. If
  // "/early" were not in effect, abort() would end the child without the expected message, and the
  // test would fail.
  EXPECT_DEATH(
      {
        MirnPrefix::setOverride("/early");
        if (MirnPrefix::dataPath() != "/early") std::abort();
        MirnPrefix::setOverride("/late");
      },
      kLateOverrideMessage);
}

}  // namespace
}  // namespace mirn
