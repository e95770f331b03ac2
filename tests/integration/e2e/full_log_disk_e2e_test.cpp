// An app's log on a disk that fills up: the lines that cannot be written are
// missing from the file as a whole, never torn or glued to the next one; once
// the disk has room again the file says where and how many are missing, and
// the engine's log named the error once. The disk is a small tmpfs mounted on
// the app's logs folder in the engine's mount namespace, filled up by a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/demo_engine.h"
#include "platform/file_contents.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FullLogDiskEndToEnd, LinesThatCannotBeWrittenAreMarkedAndNoLineIsTorn) {
  DemoEngine engine;
  EngineHarness& harness = engine.harness();
  const int port = freeLoopbackPort();
  engine.installHello("hello", "Ada", port);

  const char* caches = std::getenv("XDG_CACHE_HOME");
  ASSERT_NE(caches, nullptr);
  std::vector<fs::path> logFolders;
  for (const auto& entry : fs::directory_iterator(fs::path(caches) / "software.quorvantic.Mirn" / "logs")) {
    logFolders.push_back(entry.path());
  }
  ASSERT_EQ(logFolders.size(), 1u);
  const fs::path folder = logFolders.front();
  const std::string inEngine = "nsenter -t " + std::to_string(harness.enginePid()) + " -m -- ";
  ProgramRun run = harness.shell(inEngine + "mount -t tmpfs -o size=256k,mode=0755 mirn-full-log " + folder.string());
  ASSERT_EQ(run.status, 0) << describe(run);
  // Lazily: the engine keeps the log open.
  struct Unmount {
    const EngineHarness& harness;
    std::string command;
    ~Unmount() {
      const ProgramRun unmounted = harness.shell(command);
      EXPECT_EQ(unmounted.status, 0) << describe(unmounted);
    }
  } unmount{harness, inEngine + "umount -l " + folder.string()};

  // The new boot's log is a file of the tmpfs.
  run = engine.run({"app", "restart", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const fs::path filler = folder / "filler";
  harness.shell(inEngine + "sh -c 'cat /dev/zero > " + filler.string() + "'");
  // One line of the app's log per request.
  run = harness.shell("curl -s '" + DemoEngine::url(port) + "?n=[1-300]' >/dev/null", seconds(120));
  ASSERT_EQ(run.status, 0) << describe(run);
  run = harness.shell(inEngine + "rm " + filler.string());
  ASSERT_EQ(run.status, 0) << describe(run);
  // The lines after the gap bring its marker.
  std::string logs;
  const bool marked = holdsWithin(seconds(60), [&] {
    const ProgramRun more = engine.curl({"-s", "-o", "/dev/null", DemoEngine::url(port)});
    logs = engine.run({"app", "logs", "hello"}).out;
    return more.status == 0 && logs.find("[mirn: ") != std::string::npos;
  });
  ASSERT_TRUE(marked) << logs;

  // The file is the app's output with the lines lost replaced by one marker.
  const std::regex markerLine(R"(\[mirn: (\d+) lines? missing here, writing them to the log failed: No space left on device\])");
  std::vector<std::string> written;
  std::vector<std::string> output;
  std::size_t markerAt = 0;
  std::size_t lost = 0;
  // Read again while a line still in flight lands between the reads.
  const bool read = holdsWithin(seconds(30), [&] {
    written = linesOf(engine.run({"app", "logs", "hello"}).out);
    markerAt = written.size();
    for (std::size_t i = 0; i < written.size(); ++i) {
      std::smatch match;
      if (!std::regex_match(written[i], match, markerLine)) continue;
      EXPECT_EQ(markerAt, written.size()) << "a second marker at line " << i;
      markerAt = i;
      lost = std::stoul(match[1]);
    }
    if (markerAt == written.size()) return false;
    // Every line of the output, from the engine's memory.
    const std::size_t total = written.size() - 1 + lost;
    output = linesOf(engine.run({"app", "logs", "hello", "-t", std::to_string(total)}).out);
    return linesOf(engine.run({"app", "logs", "hello"}).out) == written;
  });
  ASSERT_TRUE(read) << logs;
  EXPECT_GT(lost, 0u);
  ASSERT_EQ(output.size(), written.size() - 1 + lost);
  std::vector<std::string> expected(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(markerAt));
  expected.push_back(written[markerAt]);
  expected.insert(expected.end(), output.begin() + static_cast<std::ptrdiff_t>(markerAt + lost), output.end());
  EXPECT_EQ(written, expected);

  const std::string engineLog = readFileContents(harness.engineLog());
  EXPECT_EQ(occurrences(engineLog, "No space left on device"), 1u) << engineLog;
  EXPECT_NE(engineLog.find("Cannot write to the log " + (folder / "web.log").string() + ": No space left on device"),
            std::string::npos)
      << engineLog;
}

}  // namespace
}  // namespace mirn::testing
