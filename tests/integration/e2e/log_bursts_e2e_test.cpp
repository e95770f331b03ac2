// A follower that falls behind a log written in bursts: the engine ends its
// stream, and `mirn app logs -f` tells of the gap and follows again, so it
// is still following, and writing the newest lines, bursts later.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/demo_engine.h"

namespace mirn::testing {
namespace {

// The last `size` bytes of the file at `path`.
std::string fileEnd(const std::filesystem::path& path, std::size_t size) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  if (length <= 0) return {};
  file.seekg(length > static_cast<std::streamoff>(size) ? length - static_cast<std::streamoff>(size) : 0);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LogBurstsEndToEnd, AFollowerOfBurstsOfAMillionLinesFollowsThroughThem) {
  DemoEngine engine({}, {std::filesystem::path(MIRN_E2E_CATALOG)});
  const ProgramRun installed = engine.run({"catalog", "install", "log-bursts", "--name", "bursts"});
  ASSERT_EQ(installed.status, 0) << describe(installed);

  // Burst n writes lines that read n: three bursts after the first line the
  // follower wrote, it is still there and writes the newest.
  auto follower = engine.harness().start("mirn", {"app", "logs", "-f", "bursts"});
  const std::filesystem::path& out = follower->outFile();
  std::string first;
  const bool started = holdsWithin(std::chrono::minutes(1), [&] {
    std::ifstream file(out);
    return static_cast<bool>(std::getline(file, first)) && !file.eof();
  });
  const std::string later = "\n" + std::to_string(started ? std::stoi(first) + 3 : 0) + "\n";
  const bool followed =
      started && holdsWithin(std::chrono::minutes(2), [&] { return fileEnd(out, 4096).find(later) != std::string::npos; });
  const std::string err = follower->err();
  const int status = follower->signalAndWait(SIGTERM);
  EXPECT_TRUE(followed) << "first line " << first << ", last lines:\n" << fileEnd(out, 64) << "\nstderr:\n" << err;
  // Still following: only the signal ended it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status << "\nstderr:\n" << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line, "Some lines of container \"writer\" were skipped: they came faster than they could be read.");
  }
}

}  // namespace
}  // namespace mirn::testing
