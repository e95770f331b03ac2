// A log file whose writes fail part-way: a file size limit (RLIMIT_FSIZE, in
// a child process) cuts a write in the middle of a line, as a full disk does.
#include "logic/log_file_appender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_folder.h"

namespace mirn::testing {
namespace {

// Flattens an outcome to text so that it can travel through a pipe. A call that neither begins nor
// ends a loss gives an empty string.
std::string describe(const LogFileAppender::Outcome& outcome) {
  std::string text;
  if (outcome.lossEnded) text += "ended " + std::to_string(*outcome.lossEnded) + ";";
  if (outcome.lossBegan) text += "began " + outcome.lossBegan->message() + ";";
  return text;
}

TEST(LogFileAppender, KeepsOnlyWholeLinesAndMarksWhatIsMissingOnceItCanWriteAgain) {
  const TestFolder folder;
  const std::filesystem::path path = folder / "web.log";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The size limit holds for a whole process, so it is set in a child, where it can't disturb
  // other tests.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    LogFileAppender appender;
    std::string outcomes;
    const auto append = [&](const std::vector<std::string>& lines) {
      outcomes += describe(appender.append(fd, lines)) + "|";
    };
    // Only the soft limit drops to 20 bytes; the hard one stays open so that the child can raise
    // it again. "one" to "four" take 4 + 4 + 6 + 5 = 19 bytes with their newlines, so a single
    // byte of "fivefivefive" still fits.
    rlimit limit{20, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    append({"one", "two"});
    // Cut in "fivefivefive".
    append({"three", "four", "fivefivefive"});
    // Nothing fits, the marker included.
    append({"six"});
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    append({"seven"});
    [[maybe_unused]] const auto written = ::write(report[1], outcomes.data(), outcomes.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcomes;
  char buffer[512];
  // Ends when the child exits, because the parent has already closed its own write end; otherwise
  // this read would wait forever.
  for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) outcomes.append(buffer, count);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // One field for each append. The third is empty because the loss was already under way, and the
  // fourth counts two lost lines, "fivefivefive" and "six".
  EXPECT_EQ(outcomes, "|began File too large;||ended 2;|");
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(),
            "one\ntwo\nthree\nfour\n[mirn: 2 lines missing here, writing them to the log failed: File too large]\n"
            "seven\n");
}

}  // namespace
}  // namespace mirn::testing
