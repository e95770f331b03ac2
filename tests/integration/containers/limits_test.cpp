// CPU and memory limits seen from inside the container, and statistics.
#include <gtest/gtest.h>

#include <thread>

#include "containers/container_support.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ContainerTest;

// 64 × 1,048,576 = 67,108,864, the number the container prints below.
constexpr std::uint64_t k64MiB = 64ull << 20;

class LimitsTest : public ContainerTest {
 protected:
  // Polls up to 1000 times, 20 ms apart, so for at least 20 seconds. An exit code of 0 ends the
  // wait too, as only an empty optional counts as still running.
  std::optional<int> awaitExit(const std::string& name) {
    for (int attempt = 0; attempt < 1000 && !initExitCode(name); ++attempt) std::this_thread::sleep_for(20ms);
    return initExitCode(name);
  }
};

TEST_F(LimitsTest, MemoryLimitHoldsAndKills) {
  // dd needs a buffer of 100 MB for its block, more than the limit allows. `exec` puts it in the
  // shell's place, so its death is that of the container's first process.
  auto hog = boot("hog",
                  {"sh", "-c",
                   "cat /sys/fs/cgroup/memory/memory.limit_in_bytes; echo measured; "
                   "exec dd if=/dev/zero of=/dev/null bs=100M count=1"},
                  [](ContainerConfiguration& configuration) { configuration.memoryBytes = k64MiB; });
  ASSERT_TRUE(hog.out->waitFor("measured"));
  EXPECT_EQ(hog.out->text(), "67108864\nmeasured\n");
  // 128 + 9: killed by SIGKILL, as the kernel does when memory runs out.
  EXPECT_EQ(awaitExit("hog"), 137);
}

TEST_F(LimitsTest, HalfACpuIsAQuotaOfHalfThePeriod) {
  auto half = boot("half",
                   {"sh", "-c", "cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us /sys/fs/cgroup/cpu/cpu.cfs_period_us"},
                   [](ContainerConfiguration& configuration) { configuration.cpus = 0.5; });
  ASSERT_TRUE(half.out->waitClosed());
  // Half of a period of 100000 microseconds is 50000.
  EXPECT_EQ(half.out->text(), "50000\n100000\n");
}

TEST_F(LimitsTest, StatisticsGiveTheLimitAndARisingCpuCounter) {
  auto busy = boot("busy", {"sh", "-c", "echo spinning; while true; do :; done"},
                   [](ContainerConfiguration& configuration) { configuration.memoryBytes = k64MiB; });
  ASSERT_TRUE(busy.out->waitFor("spinning"));
  const auto first = busy.handle->statistics();
  ASSERT_TRUE(first.memory && first.cpu);
  EXPECT_EQ(first.memory->limitBytes, k64MiB);
  EXPECT_GT(first.memory->usageBytes, 0u);
  // The counter rises while the loop spins, however loaded the host is.
  auto second = busy.handle->statistics();
  // Waits at most 500 rounds of 20 ms, about ten seconds, and stops early if the CPU figures go
  // missing.
  for (int attempt = 0; attempt < 500 && second.cpu && second.cpu->usageUsec <= first.cpu->usageUsec; ++attempt) {
    std::this_thread::sleep_for(20ms);
    second = busy.handle->statistics();
  }
  ASSERT_TRUE(second.cpu);
  EXPECT_GT(second.cpu->usageUsec, first.cpu->usageUsec);

  auto unlimited = boot("unlimited", {"sleep", "100"},
                        [](ContainerConfiguration& configuration) { configuration.memoryBytes = 0; });
  const auto statistics = unlimited.handle->statistics();
  ASSERT_TRUE(statistics.memory);
  // Zero stands for no limit both in the configuration and in the statistics.
  EXPECT_EQ(statistics.memory->limitBytes, 0u);
}

}  // namespace
}  // namespace mirn::runtime
