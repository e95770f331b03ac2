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
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "cli/standard_output.h"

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

TEST(OutputCopierTest, ATargetThatTakesNoMoreEndsTheCopyAndClosesItsPipe) {
  // The tool ignores SIGPIPE; so does this test.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const auto goneReader = [] {
    auto [readerEnd, toReader] = pipeEnds();
    return std::move(toReader);
  };
  const auto fullDisk = [] { return UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); };
  // Listed in this order: the first failure that is no reader gone counts.
  for (const TargetCase& c : {TargetCase{"a reader gone", goneReader, std::nullopt},
                              TargetCase{"a full disk", fullDisk, ENOSPC}}) {
    SCOPED_TRACE(c.name);
    auto [fromEngine, engineEnd] = pipeEnds();
    const UniqueFd target = c.target();
    ASSERT_TRUE(target);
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
    EXPECT_TRUE(learnt);
    EXPECT_EQ(outputFailure(), c.failure);
    // End of file ends a copy that is still going.
    engineEnd.reset();
    copier.finish();
  }
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace mirn::cli
