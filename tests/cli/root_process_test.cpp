/*
 * Runs the tool's binary through help, usage errors, socket choice and instance lookup, comparing
 * what it prints and mostly its exit status too. Each test has a fresh fake engine, so call counts
 * start at zero and answers must be scripted before the run that needs them. A count of zero for
 * Ping shows that the tool stopped, or went elsewhere, before it called the fixture's engine.
 */
#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// Expected whole, line end included, for a missing socket, a dangling link, a socket without
// listener and an engine that answers Ping with UNAVAILABLE.
const std::string kNotRunning = "Error: Could not connect to Mirn. Is the engine running? Start it with mirn-launch.\n";

class RootCommand : public MirnProcess {};

TEST_F(RootCommand, GroupsWithoutSubcommandShowTheirHelp) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "Manage self-hosted apps on this machine."},
      {{"app"}, "Manage installed app instances."},
      {{"system"}, "Manage system-level Mirn operations."},
      {{"system", "cli"}, "Manage the mirn CLI installation."},
      {{"system", "config"}, "Manage machine-wide Mirn configuration."},
      {{"app", "info", "--help"}, "Show detailed information about an app instance."},
      {{"app", "start", "-h"}, "Start an app instance."},
  };
  for (const auto& [arguments, description] : cases) {
    const auto result = mirn(arguments);
    EXPECT_EQ(result.status, 0) << arguments.size();
    // Searching backwards from position 0 can match only at the start, so 0 means that the output
    // begins with the description.
    EXPECT_EQ(result.out.rfind(description, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // No arguments at all select the root command, whose usage line comes after the description and
  // is therefore searched for anywhere.
  EXPECT_NE(mirn({}).out.find("Usage: mirn [OPTIONS] [SUBCOMMAND]"), std::string::npos);
}

TEST_F(RootCommand, ParseErrorsAreUsageErrors) {
  // The usage line belongs to the deepest command that was recognised: a bad -o given before "app
  // list" still shows the usage of "mirn app list", while an unknown word after "app" shows that
  // of "mirn app".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"-o", "yaml", "app", "list"}, "Error: --output: yaml not in {table,json}\nUsage: mirn app list [OPTIONS]\n"},
      {{"app", "start"}, "Error: instance is required\nUsage: mirn app start [OPTIONS] instance\n"},
      {{"app", "frobnicate"}, "Error: The following argument was not expected: frobnicate\nUsage: mirn app [OPTIONS] "
                              "[SUBCOMMAND]\n"},
  };
  for (const auto& [arguments, err] : cases) {
    const auto result = mirn(arguments);
    // 64 is EX_USAGE of sysexits.h, which keeps usage errors apart from the 1 of a command that
    // failed.
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
  }
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

TEST_F(RootCommand, MissingSocketFailsWithoutAConnection) {
  auto result = mirn({"--socket", root_ + "/nothing.sock", "app", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kNotRunning);

  // A link left by an engine that is gone.
  std::filesystem::create_symlink(root_ + "/gone/engine.sock", root_ + "/stale.sock");
  result = mirn({"--socket", root_ + "/stale.sock", "app", "ps"});
  EXPECT_EQ(result.err, kNotRunning);
  // Covers both runs. The fixture's engine is up all the while, so this also shows that a bad
  // --socket does not fall back to it.
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

// A link that leads into a folder whose base others may write (the shared
// /tmp holds the fake engine's folder): another user could have put sockets
// of their own there.
TEST_F(RootCommand, ALinkIntoAFolderOthersMayWriteIsRefused) {
  // The link's target is a live socket, so the refusal can only come from where it lies, not from
  // a failed connection.
  std::filesystem::create_symlink(engine_->socketPath(), root_ + "/link.sock");
  const auto result = mirn({"--socket", root_ + "/link.sock", "app", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The folder named is the parent of the test's own: with root_ at /tmp/abc the message names
  // /tmp.
  EXPECT_EQ(result.err, "Error: Socket directory " + std::filesystem::path(root_).parent_path().string() +
                            " is not private\n");
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

TEST_F(RootCommand, SocketFileWithoutListenerFailsAfterTheLimit) {
  const std::string path = root_ + "/dead.sock";
  // Unlike a missing path, this file exists, so only an attempt to connect can show that nobody
  // listens.
  makeSocketFileWithoutListener(path);
  const auto result = mirn({"--socket", path, "app", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kNotRunning);
}

TEST_F(RootCommand, EngineAnsweringUnavailableReadsAsNotRunning) {
  // The engine's own text must not show up in the output; the user sees the general message
  // instead.
  scriptError("Ping", grpc::StatusCode::UNAVAILABLE, "Data migration failed: disk full");
  const auto result = mirn({"app", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kNotRunning);
  // Ping comes before the command's own request, and its failure keeps that request from being
  // sent.
  EXPECT_EQ(engine_->callCount("ListInstances"), 0u);
}

TEST_F(RootCommand, ListingFailureInsideLookupPassesOn) {
  // "web" has to be looked up in the instance list first, so the listing's error surfaces from a
  // start command, and not as an instance that was not found.
  scriptError("ListInstances", grpc::StatusCode::INTERNAL, "boom");
  const auto result = mirn({"app", "start", "web"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: internalError: \"boom\"\n");
}

TEST_F(RootCommand, LookupFailuresQuoteTheIdentifier) {
  // The names differ only in case and both IDs begin with "a1". So "web" is ambiguous although one
  // name matches it exactly, and "a1" is ambiguous as an ID prefix.
  scriptInstances({sampleInstance("a1b2", "Web"), sampleInstance("a1c3", "web")});
  EXPECT_EQ(mirn({"app", "stop", "web"}).err,
            "Error: Ambiguous identifier 'web' matches multiple instances. Use a more specific name or ID.\n");
  EXPECT_EQ(mirn({"app", "stop", "a1"}).err,
            "Error: Ambiguous identifier 'a1' matches multiple instances. Use a more specific name or ID.\n");
  const auto result = mirn({"app", "info", "Nope"});
  // The identifier is quoted as typed, with its capital letter.
  EXPECT_EQ(result.err, "Error: Instance 'Nope' not found.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(RootCommand, SocketOptionNamesTheEngine) {
  // Declared before the engine, so the folder outlives the engine that uses it.
  const wire::testing::ShortTempDir otherFolder;
  FakeEngine other(otherFolder.path());
  const auto result = mirn({"--socket", other.socketPath(), "app", "list"});
  // Nothing was scripted for this engine, and its answer then reads as an empty list.
  EXPECT_EQ(result.out, "No instances found.\n");
  EXPECT_EQ(other.callCount("ListInstances"), 1u);
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

}  // namespace
}  // namespace mirn::cli::testing
