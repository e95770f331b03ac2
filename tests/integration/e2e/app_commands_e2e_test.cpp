// The app commands against the real engine, on one demo-hello instance
// installed through it: each step sees what the previous one did.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "e2e/demo_engine.h"
#include "platform/unique_fd.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// A listening TCP socket on every address at `port`, closed when it goes.
UniqueFd holdPort(int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The page requests left connections in TIME_WAIT on the port.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  return socket;
}

std::vector<std::filesystem::path> folders(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> found;
  if (!std::filesystem::is_directory(parent)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(parent)) {
    if (entry.is_directory()) found.push_back(entry.path());
  }
  return found;
}

TEST(AppCommandsEndToEnd, ListStartPsLogsInfoStopRemoveAndNetworkCheck) {
  DemoEngine engine;
  const int port = freeLoopbackPort();
  engine.installHello("hello", "Ada", port);
  EXPECT_NE(engine.page(port).find("Hello, Ada!"), std::string::npos);

  ProgramRun run = engine.run({"app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("hello"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("running"), std::string::npos) << run.out;

  run = engine.run({"app", "ps"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("web"), std::string::npos) << run.out;

  // The page requests above are in httpd's log; --tail keeps the last one.
  run = engine.run({"app", "logs", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("response:200"), std::string::npos) << describe(run);
  run = engine.run({"app", "logs", "hello", "--tail", "1"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_NE(run.out.find("response:200"), std::string::npos) << run.out;

  // A follower prints what httpd logs from the moment it joined the stream,
  // and Ctrl-C ends it.
  {
    const std::unique_ptr<RunningProgram> follower = engine.harness().start("mirn", {"app", "logs", "hello", "-f"});
    ASSERT_TRUE(engine.harness().engineLogShows("StreamLogs request: ")) << follower->err();
    // The engine joins the stream just after it logs the request: a request
    // may come first, and then another goes. Nothing else asks for a missing
    // page.
    bool followed = false;
    for (int attempt = 0; attempt < 3 && !followed; ++attempt) {
      run = engine.curl({DemoEngine::url(port) + "followed"});
      ASSERT_EQ(run.status, 0) << describe(run);
      followed = follower->waitForOutput("response:404", std::chrono::seconds(5));
    }
    EXPECT_TRUE(followed) << follower->out() << follower->err();
    const int status = follower->signalAndWait(SIGINT);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << follower->err();
  }

  run = engine.run({"app", "info", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("demo-hello"), std::string::npos) << run.out;

  run = engine.run({"app", "stop", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
  EXPECT_EQ(engine.page(port), "");
  run = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("\"stopped\""), std::string::npos) << run.out;

  run = engine.run({"app", "start", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("Web UI: "), std::string::npos) << run.out;
  EXPECT_NE(engine.page(port).find("Hello, Ada!"), std::string::npos);

  run = engine.run({"system", "network-check"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("Local network permission: granted"), std::string::npos) << run.out;

  // A host port someone else holds: the start goes on and names it.
  run = engine.run({"app", "stop", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  {
    const UniqueFd held = holdPort(port);
    run = engine.run({"app", "start", "hello"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find("Port " + std::to_string(port) + "/tcp (web): Address already in use"), std::string::npos)
        << describe(run);
  }

  // A second instance whose data stays behind.
  engine.installHello("kept", "Bea", freeLoopbackPort());
  const std::filesystem::path apps = engine.harness().dataRoot() / "apps";
  ASSERT_EQ(folders(apps).size(), 2u);

  run = engine.run({"app", "rm", "--force", "hello"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
  EXPECT_EQ(engine.page(port), "");
  run = engine.run({"app", "rm", "--force", "--keep-data", "kept"});
  ASSERT_EQ(run.status, 0) << describe(run);

  run = engine.run({"-o", "json", "app", "list"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "[]\n");
  EXPECT_EQ(engine.harness().ociContainers(), std::vector<std::string>{});
  const std::vector<std::filesystem::path> left = folders(apps);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left.front().filename().string().find("demo-hello-"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(left.front() / "data" / "www" / "index.html")) << left.front();
}

}  // namespace
}  // namespace mirn::testing
