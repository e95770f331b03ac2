// A container that floods its log: the engine reads its output only as fast
// as the log takes it, so the engine's memory stays within a bound and the
// log keeps answering.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "e2e/demo_engine.h"
#include "e2e/process_table.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// The engine may grow by this much while a container floods its log: the
// log's backlog, its lines in memory and one reply, with room for the
// allocator.
constexpr std::int64_t kGrowthBound = 64 * 1024 * 1024;

TEST(LogFloodEndToEnd, HundredMegabytesOfLogLinesKeepTheEngineSmallAndTheLogAnswering) {
  DemoEngine engine;
  engine.installHello("flood", "Ada", freeLoopbackPort());
  const pid_t pid = engine.harness().enginePid();
  // The peak resident size counts from here.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const std::int64_t before = statusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);

  // Written to the container's own output (that of its first process), from
  // the background, so the exec returns at once while the flood goes on.
  const std::string line(99, 'f');
  const std::string flood = "(yes " + line + " | head -c 104857600; echo flood-done) > /proc/1/fd/1 2>&1 &";
  const ProgramRun exec = engine.run({"app", "exec", "flood", "--", "sh", "-c", flood});
  ASSERT_EQ(exec.status, 0) << describe(exec);

  ProgramRun tail;
  const bool done = holdsWithin(std::chrono::minutes(10), [&] {
    tail = engine.run({"app", "logs", "flood", "-t", "5"});
    EXPECT_EQ(tail.status, 0) << describe(tail);
    return tail.out.ends_with("flood-done\n");
  });
  ASSERT_TRUE(done) << describe(tail);
  EXPECT_EQ(tail.out, line + "\n" + line + "\n" + line + "\n" + line + "\nflood-done\n");

  // The whole log no longer fits one reply: the newest lines that do.
  const ProgramRun whole = engine.run({"app", "logs", "flood"});
  ASSERT_EQ(whole.status, 0) << describe(whole);
  EXPECT_TRUE(whole.out.ends_with(line + "\nflood-done\n"));
  EXPECT_LE(whole.out.size(), 4u * 1024 * 1024);

  const std::int64_t peak = statusBytes(pid, "VmHWM");
  EXPECT_LT(peak - before, kGrowthBound) << "before " << before << ", peak " << peak;
}

}  // namespace
}  // namespace mirn::testing
