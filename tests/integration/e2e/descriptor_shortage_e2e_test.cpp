// The engine's API through floods of clients on a forwarded port: when the
// engine truly ran out of descriptors (its limit lowered beneath its
// shares), the API answers again once the clients are gone, without a
// restart; and under its own low limit the forwarder turns clients beyond
// its share away while `mirn app list` answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "e2e/demo_engine.h"
#include "platform/unique_fd.h"
#include "registry/test_registry.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {
namespace {

// Sets the open-descriptor limits of the process `pid`.
void limitDescriptors(pid_t pid, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("cannot set RLIMIT_NOFILE");
}

// `count` clients connected to the loopback `port`; ones the other end
// closed stay in the list.
std::vector<UniqueFd> connectClients(int port, int count) {
  std::vector<UniqueFd> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int index = 0; index < count; ++index) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect client " + std::to_string(index));
    }
    clients.push_back(std::move(client));
  }
  return clients;
}

// The engine's log lines that hold one of `words`, for failure messages.
std::string engineLogLines(const EngineHarness& harness, const std::vector<std::string>& words) {
  std::istringstream log(runtime::readTextFile(harness.engineLog().string()));
  std::string lines;
  for (std::string line; std::getline(log, line);) {
    for (const std::string& word : words) {
      if (line.find(word) == std::string::npos) continue;
      lines += line + "\n";
      break;
    }
  }
  return lines;
}

TEST(DescriptorShortageEndToEnd, TheApiOutlivesAFloodOfForwardedConnections) {
  // The engine's shares of its descriptors are taken from the limit it has
  // when it starts serving.
  DemoEngine engine([](EngineHarness& harness) { limitDescriptors(harness.enginePid(), 512, 512); });
  const int port = freeLoopbackPort();
  engine.installHello("hello", "Ada", port);
  const pid_t pid = engine.harness().enginePid();

  // Under a limit lowered beneath its shares, a few clients take every
  // descriptor the engine has (two per forwarded connection), and idle
  // control clients whatever one is left: the API's accept fails while they
  // stay.
  const auto open = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                                  std::filesystem::directory_iterator());
  limitDescriptors(pid, static_cast<rlim_t>(open) + 64, 512);
  {
    const std::vector<UniqueFd> flood = connectClients(port, 40);
    ASSERT_TRUE(engine.harness().engineLogShows("Cannot accept a connection on port " + std::to_string(port)));
    std::vector<control::ControlClient> idle;
    for (int index = 0; index < 8; ++index) idle.push_back(engine.harness().control());
    const ProgramRun during = engine.harness().run("mirn", {"app", "list"}, std::chrono::seconds(10));
    EXPECT_TRUE(engine.harness().engineLogShows("GrpcListener: Accept failed: Too many open files"))
        << describe(during) << engineLogLines(engine.harness(), {"orward", "ccept", "Refus", "descriptor"});
  }
  // Once they left, the API answers again, without a restart.
  EXPECT_TRUE(holdsWithin(std::chrono::seconds(10), [&] {
    return engine.harness().run("mirn", {"app", "list"}, std::chrono::seconds(10)).status == 0;
  })) << engineLogLines(engine.harness(), {"orward", "ccept", "Refus", "descriptor"});
  limitDescriptors(pid, 512, 512);

  // Forwarded connections may take half of the 512: the rest is closed at
  // once, and the API answers all along.
  const std::vector<UniqueFd> flood = connectClients(port, 1000);
  EXPECT_TRUE(engine.harness().engineLogShows("Refusing forwarded connections"));
  const ProgramRun listed = engine.run({"app", "list"});
  EXPECT_EQ(listed.status, 0) << describe(listed);
  EXPECT_NE(listed.out.find("hello"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace mirn::testing
