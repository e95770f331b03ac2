// A session's output copy whose target takes no more, because its reader has
// gone or for any other reason: the copy ends and closes its pipe, so the
// writer at the pipe's other end learns it, as in a pipeline; a failure other
// than a reader gone is the tool's.
#include "cli/session/output_copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "platform/standard_output.h"

namespace mirn::cli {
namespace {

// A pipe's read and write ends.
std::pair<UniqueFd, UniqueFd> pipeEnds() {
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct TargetCase {
  const char* name;
  // A descriptor that takes no more.
  std::function<UniqueFd()> target;
  // What the tool's status learns: nothing for a reader gone.
  std::optional<int> failure;
};

// Copies into `c`'s target until the writer at the pipe's other end learns
// that the copy ended, and ends the process: status 0 when that happened and
// the tool's status learnt what it should, else 1, saying what went wrong.
[[noreturn]] void copyIntoATargetThatTakesNoMore(const TargetCase& c) {
  // The tool ignores SIGPIPE; so does this process.
  ::signal(SIGPIPE, SIG_IGN);
  auto [fromEngine, engineEnd] = pipeEnds();
  const UniqueFd target = c.target();
  if (!target) {
    std::fprintf(stderr, "no target\n");
    std::_Exit(1);
  }
  OutputCopier copier(std::move(fromEngine), target.get());

  const auto writerLearnsIt = [&] {
    const char line[] = "y\n";
    return ::write(engineEnd.get(), line, 2) == -1 && errno == EPIPE;
  };
  bool learnt = false;
  for (int attempt = 0; attempt < 3000 && !learnt; ++attempt) {
    learnt = writerLearnsIt();
    if (!learnt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::optional<int> failure = outputFailure();
  // End of file ends a copy that is still going.
  engineEnd.reset();
  copier.finish();
  if (!learnt) std::fprintf(stderr, "the writer never learnt that the copy ended\n");
  if (failure != c.failure) {
    std::fprintf(stderr, "the tool's failure: %d, expected %d\n", failure.value_or(0), c.failure.value_or(0));
  }
  std::_Exit(learnt && failure == c.failure ? 0 : 1);
}

TEST(OutputCopierTest, ATargetThatTakesNoMoreEndsTheCopyAndClosesItsPipe) {
  const auto goneReader = [] {
    auto [readerEnd, toReader] = pipeEnds();
    return std::move(toReader);
  };
  const auto fullDisk = [] { return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); };
  // What a failed write notes belongs to the whole tool (its status, its
  // reader gone): each row runs in a process of its own, so that neither
  // the next row nor any later test finds it.
  for (const TargetCase& c : {TargetCase{"a reader gone", goneReader, std::nullopt},
                              TargetCase{"a full disk", fullDisk, ENOSPC}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(copyIntoATargetThatTakesNoMore(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace mirn::cli
