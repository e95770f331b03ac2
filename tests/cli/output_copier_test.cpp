// A session's output copy whose reader goes: the copy ends and closes its
// pipe, so the writer at the pipe's other end learns it, as in a pipeline.
#include "cli/session/output_copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace mirn::cli {
namespace {

// A pipe's read and write ends.
std::pair<UniqueFd, UniqueFd> pipeEnds() {
  std::array<int, 2> ends{};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

TEST(OutputCopierTest, AGoneReaderEndsTheCopyAndClosesItsPipe) {
  // The tool ignores SIGPIPE; so does this test.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto [fromEngine, engineEnd] = pipeEnds();
  auto [readerEnd, toReader] = pipeEnds();
  readerEnd.reset();
  OutputCopier copier(std::move(fromEngine), toReader.get());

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
  // End of file ends a copy that is still going.
  engineEnd.reset();
  copier.finish();
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace mirn::cli
