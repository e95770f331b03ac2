// The main of the container tests. Before any thread exists it moves into a
// network namespace of its own, so the bridge and every container address
// live there and nothing reaches the host's network, then prepares the
// process as the engine does. Started with "--leftover-child" it is the child
// of the leftovers test instead.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "containers/leftover_child.h"
#include "registry/test_registry.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/host_preparation.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == mirn::testing::kLeftoverChildFlag) {
    mirn::runtime::prepareHostForContainers();
    return mirn::testing::runLeftoverChild(argv[2], argv[3], argv[4]);
  }
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  mirn::runtime::prepareHostForContainers();
  if (::geteuid() == 0) mirn::runtime::runCommandChecked({"/usr/sbin/ip", "link", "set", "dev", "lo", "up"});
  mirn::testing::clearProxyEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
