/*
 * Feeds sequences of ended follows to a RefollowPause and compares the wait it returns after each
 * one. The pause keeps state between calls, so each case runs on a fresh object and its order
 * matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "logic/refollow_pause.h"

namespace mirn {
namespace {

using std::chrono::milliseconds;

// Both lists need the same length, since one wait is recorded for each follow.
struct PauseCase {
  const char* name;
  // Whether each ended follow brought lines, in order.
  std::vector<bool> broughtLines;
  // The wait after each.
  std::vector<milliseconds> waits;
};

class RefollowPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(RefollowPauses, WaitOnlyAfterFollowsThatBroughtNothing) {
  RefollowPause pause;
  std::vector<milliseconds> waits;
  for (const bool brought : GetParam().broughtLines) waits.push_back(pause.after(brought));
  EXPECT_EQ(waits, GetParam().waits);
}

// Waits double from 100 ms: the sixth empty follow gives 100 * 32 = 3200, and the seventh and
// eighth stay there. A follow with lines waits 0 and resets the doubling, so the next empty one is
// back at 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefollowPauses,
    ::testing::Values(
        PauseCase{"LinesEveryTime", {true, true, true}, {milliseconds(0), milliseconds(0), milliseconds(0)}},
        PauseCase{"NothingDoublesUpToTheLongest",
                  {false, false, false, false, false, false, false, false},
                  {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
                   milliseconds(3200), milliseconds(3200), milliseconds(3200)}},
        PauseCase{"LinesStartAgainFromNone",
                  {false, false, true, false},
                  {milliseconds(100), milliseconds(200), milliseconds(0), milliseconds(100)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn
