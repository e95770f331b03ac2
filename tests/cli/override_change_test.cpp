/*
 * Checks what follows a saved override: a restart, a note on how to restart, or neither, and then
 * the list. A helper runs the coroutine on its own io_context with a counting restart and a string
 * stream for output. The table goes through every mix of the three flags for each of three
 * override kinds, and a last test makes the restart fail.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/override_change.h"

namespace mirn::cli {
namespace {

// What one run left behind: the text written, the restarts attempted and whether the coroutine
// ended with an exception.
struct Outcome {
  std::string output;
  int restarts = 0;
  bool failed = false;
};

// The stream, the counter and the restart callback are locals that the coroutine may use until it
// ends, so context.run() has to finish before the outcome is returned.
Outcome complete(OverrideKind kind, bool restartRequired, bool restart, bool json, bool restartFails = false) {
  Outcome outcome;
  std::ostringstream out;
  asio::io_context context;
  const auto restartInstance = [&]() -> asio::awaitable<void> {
    // Counted before the throw, so a restart that fails counts too.
    ++outcome.restarts;
    if (restartFails) throw std::runtime_error("stop failed");
    co_return;
  };
  // The completion handler receives the coroutine's exception. It is stored as a flag here, so
  // run() does not throw it into the test.
  asio::co_spawn(context,
                 completeOverrideChange({kind, restartRequired, restart, json, "web", json ? "[]" : "TABLE"},
                                        restartInstance, out),
                 [&](std::exception_ptr error) { outcome.failed = error != nullptr; });
  context.run();
  outcome.output = out.str();
  return outcome;
}

struct ChangeCase {
  OverrideKind kind;
  bool restartRequired;
  bool restart;
  bool json;
  std::string output;
  int restarts;
};

TEST(OverrideChange, RestartsOrSaysHowThenPrintsTheList) {
  const std::string note = "Note: Instance is running. Restart required for port changes to take effect.\n"
                           "Use --restart to automatically restart, or run: mirn app restart web\n";
  const std::string notRunning = "Instance is not running. Changes saved, no restart needed.\n";
  std::vector<ChangeCase> cases;
  for (const auto kind : {kPortOverrides, kEnvOverrides, kResourceOverrides}) {
    std::string kindNote = note;
    // The first "port" in the note is the word to swap, four letters long; the rest of the text is
    // the same for every kind.
    kindNote.replace(kindNote.find("port"), 4, kind.word);
    // Only some kinds say that the instance is not running, and then only when --restart was given
    // without JSON output.
    const std::string quiet = kind.hasNotRunningLine ? notRunning : "";
    cases.push_back({kind, true, true, false, "Restarting web... done\nTABLE\n", 1});
    // JSON output stays parseable: the restart still happens, but no progress line or note
    // surrounds the list.
    cases.push_back({kind, true, true, true, "[]\n", 1});
    cases.push_back({kind, true, false, false, kindNote + "TABLE\n", 0});
    cases.push_back({kind, true, false, true, "[]\n", 0});
    cases.push_back({kind, false, true, false, quiet + "TABLE\n", 0});
    cases.push_back({kind, false, true, true, "[]\n", 0});
    cases.push_back({kind, false, false, false, "TABLE\n", 0});
    cases.push_back({kind, false, false, true, "[]\n", 0});
  }
  for (const auto& c : cases) {
    const auto outcome = complete(c.kind, c.restartRequired, c.restart, c.json);
    const std::string label = std::string(c.kind.word) + (c.restartRequired ? " required" : " not required") +
                              (c.restart ? " --restart" : "") + (c.json ? " json" : " table");
    EXPECT_EQ(outcome.output, c.output) << label;
    EXPECT_EQ(outcome.restarts, c.restarts) << label;
    EXPECT_FALSE(outcome.failed) << label;
  }
}

// The line is begun before the restart and gets its " done" only afterwards, so an exception
// leaves "Restarting web..." with neither a line end nor the table.
TEST(OverrideChange, FailedRestartLeavesTheLineUnfinishedAndPrintsNoList) {
  const auto outcome = complete(kEnvOverrides, true, true, false, true);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.output, "Restarting web...");
}

}  // namespace
}  // namespace mirn::cli
