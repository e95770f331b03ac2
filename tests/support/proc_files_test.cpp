#include "proc_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirn::testing {
namespace {

// A child that waits to be killed.
pid_t startChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  return child;
}

void endAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

class ProcFileReads : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcFileReads, AFileOfAProcessThatEndedAfterItsOpenIsGone) {
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  const std::string path = "/proc/" + std::to_string(child) + "/" + GetParam();
  auto file = openProcFile(path);
  endAndReap(child);
  EXPECT_EQ(procFileText(file, path), std::nullopt);
}

TEST_P(ProcFileReads, AFileOfAProcessThatEndedBeforeItsOpenIsGone) {
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  endAndReap(child);
  EXPECT_EQ(procFileText("/proc/" + std::to_string(child) + "/" + GetParam()), std::nullopt);
}

TEST_P(ProcFileReads, AFileOfALiveProcessIsItsText) {
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  const std::optional<std::string> text = procFileText("/proc/" + std::to_string(child) + "/" + GetParam());
  endAndReap(child);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->empty());
}

INSTANTIATE_TEST_SUITE_P(Files, ProcFileReads, ::testing::Values("comm", "cmdline", "stat", "status"));

TEST(ProcFiles, StatusFieldsAreTheirValues) {
  EXPECT_EQ(statusField(::getpid(), "Pid"), std::to_string(::getpid()));
  EXPECT_EQ(statusField(::getpid(), "NoSuchField"), std::nullopt);
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  endAndReap(child);
  EXPECT_EQ(statusField(child, "Pid"), std::nullopt);
}

TEST(ProcFiles, TheProcessIdsAreThoseOfTheProcessesThere) {
  const std::vector<pid_t> ids = processIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  const pid_t child = startChild();
  ASSERT_GT(child, 0);
  endAndReap(child);
  const std::vector<pid_t> after = processIds();
  EXPECT_EQ(std::find(after.begin(), after.end(), child), after.end());
}

}  // namespace
}  // namespace mirn::testing
