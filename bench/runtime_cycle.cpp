// The Linux runtime's container cycle against the same steps done by hand
// (bench/raw_crun_cycle.sh): create -> start -> first HTTP 200 at the
// container's address, and stop + delete. 11 rounds, interleaved; prints the
// medians and the ratios. Needs root; runs in a network namespace of its own,
// so no traffic leaves it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "containers/busybox_image.h"
#include "containers/http_probe.h"
#include "raw_config.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"
#include "registry/test_registry.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/host_preparation.h"
#include "runtime/linux/linux_runtime.h"

namespace {

using namespace mirn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 11;
const std::vector<std::string> kHttpd{"httpd", "-f", "-p", "80", "-h", "/www"};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the middle: with 11 values that is index 5, with five on either
// side. An even count would give the upper of the two middle values, and the vector must not be
// empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds. In backendCycle the first two count from the same start, so firstAnswer contains
// createStart, while stopDelete has a clock of its own.
struct Cycle {
  double createStart = 0;
  double firstAnswer = 0;
  double stopDelete = 0;
};

Cycle backendCycle(runtime::ContainerManager& manager, const fs::path& dataRoot, int round) {
  const std::string name = "bench-" + std::to_string(round);
  const fs::path rootfs = dataRoot / "containers" / name / "rootfs.ext4";
  Cycle cycle;
  const auto started = Clock::now();
  // The clock already runs, so createStart includes copying the root filesystem and opening the
  // boot log.
  testing::copySnapshot(rootfs);
  // The log lies beside the root filesystem, in a folder no line here creates by itself, so this
  // has to stay after copySnapshot.
  const auto bootLog =
      std::make_shared<const UniqueFd>(openRegularFileForAppending(rootfs.parent_path() / "bootlog.log", O_CREAT));
  auto handle = manager.createContainer(name, *testing::busyboxImage().record,
                                        runtime::Mount::block(rootfs.string(), "ext4", "/"), true,
                                        [&](runtime::ContainerConfiguration& configuration) {
                                          // The same command goes into the raw config in main, so
                                          // both sides boot the same server.
                                          configuration.process.args = kHttpd;
                                          configuration.bootLog = bootLog;
                                        });
  handle->create();
  handle->start();
  cycle.createStart = millisecondsSince(started);
  const auto& address = handle->networkInterfaces().at(0).ipv4Address;
  if (testing::httpStatus(address.substr(0, address.find('/')), 80) != 200) std::fprintf(stderr, "no answer\n");
  cycle.firstAnswer = millisecondsSince(started);
  // A fresh clock keeps the HTTP probe out of stopDelete, and the folder is removed only after
  // that time has been taken.
  const auto stopping = Clock::now();
  handle->stop();
  manager.deleteContainer(name);
  cycle.stopDelete = millisecondsSince(stopping);
  fs::remove_all(rootfs.parent_path());
  return cycle;
}

// The script has to print its three times first on its output, in milliseconds and in the order of
// the fields. A number that is missing or unreadable leaves its field at 0.
Cycle rawCycle(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/bin/bash", script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = runtime::runCommandChecked(argv);
  Cycle cycle;
  std::istringstream(result.out) >> cycle.createStart >> cycle.firstAnswer >> cycle.stopDelete;
  return cycle;
}

}  // namespace

int main(int, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "runtime_cycle needs root\n");
    return 1;
  }
  // unshare moves only the calling thread, and threads started later inherit its namespace. It
  // therefore comes before the runtime is built and before any network is made.
  if (::unshare(CLONE_NEWNET) != 0) return 1;
  runtime::prepareHostForContainers();
  // A new network namespace starts with its loopback interface down.
  runtime::runCommandChecked({"/usr/sbin/ip", "link", "set", "dev", "lo", "up"});
  testing::clearProxyEnvironment();

  // The script is looked for beside the executable, with symlinks resolved. canonical throws if
  // argv[0] does not lead to an existing file from the current folder.
  const fs::path script = fs::canonical(fs::path(argv[0])).parent_path() / "raw_crun_cycle.sh";
  const fs::path dataRoot = testing::makeTemporaryFolder("mirn-bench-cycle");
  const fs::path work = testing::makeTemporaryFolder("mirn-bench-raw");
  // The result is dropped: whatever the first call has to prepare is then done before any round is
  // timed.
  testing::busyboxImage();
  runtime::LinuxRuntime linuxRuntime(dataRoot.string());
  linuxRuntime.checkAvailable();
  const auto network = linuxRuntime.createNetwork();
  const auto manager = linuxRuntime.createManager(testing::busyboxImage().store, network);
  // The cast is unchecked and relies on the Linux runtime's createNetwork returning a
  // LinuxNetwork.
  const auto bridge = std::static_pointer_cast<runtime::LinuxNetwork>(network)->bridge();

  const std::string netns = "mirn-bench-raw";
  bench::writeRawConfig(linuxRuntime.host(), work, netns, kHttpd);
  // The raw container gets its address from the same bridge subnet as the runtime's containers.
  // One lease serves all rounds and is released after the last.
  const std::string rawAddress = linuxRuntime.host().leases().lease(bridge->subnet(), "raw");
  // The script receives these by position, so their order is part of its interface.
  const std::vector<std::string> rawArguments{testing::busyboxImage().snapshot.string(),
                                              (work / "config.json").string(),
                                              work.string(),
                                              netns,
                                              "mvbenchraw0",
                                              rawAddress,
                                              bridge->gateway(),
                                              bridge->bridgeName(),
                                              "80"};

  std::vector<Cycle> backend;
  std::vector<Cycle> raw;
  // Taking turns lets a slow spell of the machine fall on both series instead of one.
  for (int round = 0; round < kRounds; ++round) {
    backend.push_back(backendCycle(*manager, dataRoot, round));
    raw.push_back(rawCycle(script.string(), rawArguments));
  }
  linuxRuntime.host().leases().release(rawAddress);

  // The member pointer picks which time to collect, so one lambda serves all three rows of the
  // table.
  const auto medianOf = [](const std::vector<Cycle>& cycles, double Cycle::*field) {
    std::vector<double> values;
    for (const auto& cycle : cycles) values.push_back(cycle.*field);
    return median(values);
  };
  std::printf("%-28s %10s %10s %7s\n", "median of 11 rounds (ms)", "runtime", "raw crun", "ratio");
  for (const auto& [label, field] : {std::pair{"create + start", &Cycle::createStart},
                                     std::pair{"create to first HTTP 200", &Cycle::firstAnswer},
                                     std::pair{"stop + delete", &Cycle::stopDelete}}) {
    const double ours = medianOf(backend, field);
    const double floor = medianOf(raw, field);
    // A floor of 0, as when the script's output could not be read, prints a ratio of 0.00 rather
    // than dividing by zero. Otherwise 120 ms against 100 ms prints 1.20.
    std::printf("%-28s %10.1f %10.1f %7.2f\n", label, ours, floor, floor > 0 ? ours / floor : 0.0);
  }
  fs::remove_all(linuxRuntime.host().engineFolder());
  fs::remove_all(dataRoot);
  fs::remove_all(work);
  return 0;
}
