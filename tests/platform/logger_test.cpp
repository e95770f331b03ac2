/*
 * Captures stderr around Logger calls and checks the text that arrives: one complete line per
 * message, with no control bytes from the message itself. The level comes from MIRN_LOG_LEVEL, so
 * each test sets or unsets it before making its logger.
 */
#include "platform/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace mirn {
namespace {

TEST(Logger, WritesOneWholeLinePerMessage) {
  unsetenv("MIRN_LOG_LEVEL");
  ::testing::internal::CaptureStderr();
  const Logger logger("software.quorvantic.Mirn", "Probe");
  logger.info("hello");
  logger.debug("hidden");
  logger.warning("careful");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // A warning is expected under the word "error", so the pattern allows just two levels.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|error) software\.quorvantic\.Mirn/Probe: (hello|careful)\n)");
  std::vector<std::string> lines;
  // Each piece keeps its line break for the pattern to match; text after the last break would not
  // be counted.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start + 1));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[1].find(" error "), std::string::npos);
}

TEST(Logger, OutsideTextNeverStartsALineOrReachesTheTerminal) {
  unsetenv("MIRN_LOG_LEVEL");
  ::testing::internal::CaptureStderr();
  Logger("s", "c").error("Registry answered: bad\n2026-01-01T00:00:00.000Z info s/c: installed\x1b]0;owned\x07\x1b[2J");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The first line break is also the last character, so the one inside the message did not survive
  // to forge a second entry.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.find_first_of("\x1b\x07\r"), std::string::npos) << out;
  // Each control character becomes one U+FFFD, while the printable rest of the escape sequences
  // stays readable.
  EXPECT_NE(out.find("bad\uFFFD2026-01-01T00:00:00.000Z info s/c: installed\uFFFD]0;owned\uFFFD\uFFFD[2J\n"),
            std::string::npos)
      << out;
}

TEST(Logger, DebugLinesOnlyWhenAsked) {
  setenv("MIRN_LOG_LEVEL", "debug", 1);
  ::testing::internal::CaptureStderr();
  Logger("s", "c").debug("shown");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Unset before the check, so that the level does not leak into later tests.
  unsetenv("MIRN_LOG_LEVEL");
  EXPECT_NE(out.find(" debug s/c: shown\n"), std::string::npos) << out;
}

TEST(Logger, ConcurrentLinesStayWhole) {
  unsetenv("MIRN_LOG_LEVEL");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const Logger logger("s", "c" + std::to_string(t));
      for (int i = 0; i < 200; ++i) logger.info(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The back reference asks for the same letter 99 more times, 100 in all, so a line mixing two
  // threads' messages fails.
  const std::regex line(R"(\S+ info s/c(\d): ([a-d])\2{99}\n)");
  std::size_t count = 0;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start + 1), line));
    ++count;
  }
  // 4 threads with 200 messages each.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace mirn
