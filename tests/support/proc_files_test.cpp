/*
 * Checks the /proc readers against real child processes that are ended at a chosen moment: after
 * the open, before it, or not until the read is done. Each test forks its own paused child and
 * works from its path or id. Reaping matters as much as killing, since a zombie keeps its /proc
 * folder.
 */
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

// A child that waits until it is ended; the test ends and reaps it at a
// step of its own, or at its end whatever failed.
class PausedChild {
 public:
  PausedChild() : pid_(::fork()) {
    if (pid_ == 0) {
      // The child must never return from here, or it would run the rest of the test as a second
      // copy of it.
      for (;;) ::pause();
    }
  }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;
  ~PausedChild() { endAndReap(); }

  pid_t pid() const { return pid_; }
  std::string file(const std::string& name) const { return "/proc/" + std::to_string(pid_) + "/" + name; }

  void endAndReap() {
    // A second call does nothing, so the destructor may follow an explicit end. A failed fork
    // leaves -1, which kill() would take as every process it may signal.
    if (!running_ || pid_ <= 0) return;
    running_ = false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
  bool running_ = true;
};

class ProcFileReads : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcFileReads, AFileOfAProcessThatEndedAfterItsOpenIsGone) {
  PausedChild child;
  ASSERT_GT(child.pid(), 0);
  const std::string path = child.file(GetParam());
  // Held open across the child's end, so that the failure comes from the read and not from the
  // open.
  auto file = openProcFile(path);
  child.endAndReap();
  EXPECT_EQ(procFileText(file, path), std::nullopt);
}

TEST_P(ProcFileReads, AFileOfAProcessThatEndedBeforeItsOpenIsGone) {
  PausedChild child;
  ASSERT_GT(child.pid(), 0);
  child.endAndReap();
  EXPECT_EQ(procFileText(child.file(GetParam())), std::nullopt);
}

TEST_P(ProcFileReads, AFileOfALiveProcessIsItsText) {
  PausedChild child;
  ASSERT_GT(child.pid(), 0);
  const std::optional<std::string> text = procFileText(child.file(GetParam()));
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->empty());
}

// Three tests with four files each make twelve cases.
INSTANTIATE_TEST_SUITE_P(Files, ProcFileReads, ::testing::Values("comm", "cmdline", "stat", "status"));

TEST(ProcFiles, StatusFieldsAreTheirValues) {
  EXPECT_EQ(statusField(::getpid(), "Pid"), std::to_string(::getpid()));
  EXPECT_EQ(statusField(::getpid(), "NoSuchField"), std::nullopt);
  PausedChild child;
  ASSERT_GT(child.pid(), 0);
  child.endAndReap();
  EXPECT_EQ(statusField(child.pid(), "Pid"), std::nullopt);
}

TEST(ProcFiles, TheProcessIdsAreThoseOfTheProcessesThere) {
  PausedChild child;
  ASSERT_GT(child.pid(), 0);
  const std::vector<pid_t> ids = processIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), child.pid()), ids.end());
  child.endAndReap();
  const std::vector<pid_t> after = processIds();
  EXPECT_EQ(std::find(after.begin(), after.end(), child.pid()), after.end());
}

}  // namespace
}  // namespace mirn::testing
