/*
 * Sets up an engine that can install the demo apps, and gives tests shortcuts for driving it.
 * Construction goes from the seeded registry to the harness, the started engine, its first ping
 * and last the mirror setting, so an install can pull demo images as soon as the object exists.
 * Most helpers run a command line through the harness and judge its status and output;
 * setAutoStart talks to the engine's socket through the client library instead.
 */
#include "e2e/demo_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "logic/engine_client.h"
#include "program_run.h"
#include "registry/test_registry.h"

namespace mirn::testing {

namespace {

const std::filesystem::path kDemoFolder = MIRN_DEMO_FOLDER;

// The parameters are taken by value because the coroutine keeps using them after it suspends. The
// engine is addressed by instance id, so the name is looked up first, and an unknown name throws.
asio::awaitable<void> changeAutoStart(std::shared_ptr<EngineClient> client, std::string name, bool autoStart) {
  const std::vector<AppInstance> instances = co_await client->listInstances();
  const auto found = std::find_if(instances.begin(), instances.end(),
                                  [&name](const AppInstance& instance) { return instance.name == name; });
  if (found == instances.end()) throw std::runtime_error("no instance is called " + name);
  const AppInstance changed = co_await client->setAutoStart(found->id, autoStart);
  // The instance sent back is checked too, so a request that was accepted without effect still
  // fails.
  if (changed.autoStart != autoStart) throw std::runtime_error("the engine did not change auto-start of " + name);
}

}  // namespace

std::string describe(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

const std::string& demoRegistryHost() {
  // Both statics are initialised once, the registry before the seeding that needs its address. If
  // the seeding throws, `seeded` stays uninitialised and the next call tries again with the same
  // registry.
  static TestRegistry registry;
  static const bool seeded = [] {
    // Built once for every test binary of this build, pushed by each.
    runChecked({"bash", (kDemoFolder / "build-images.sh").string(), registry.host(), MIRN_DEMO_IMAGES_KEPT});
    return true;
  }();
  (void)seeded;
  return registry.host();
}

namespace {

std::vector<std::filesystem::path> withShippedAndDemo(std::vector<std::filesystem::path> catalogs) {
  // The shipped and demo folders go in front, so the caller's catalogs come last and in their own
  // order.
  catalogs.insert(catalogs.begin(), {MIRN_SHIPPED_CATALOG, kDemoFolder / "catalog"});
  return catalogs;
}

}  // namespace

DemoEngine::DemoEngine(const std::function<void(EngineHarness&)>& beforeFirstPing,
                       const std::vector<std::filesystem::path>& catalogs,
                       const std::vector<std::string>& launcher)
    : harness_(withShippedAndDemo(catalogs)) {
  // The tool finds the engine through the data root's socket link; the
  // harness puts the variable back when it goes.
  ::setenv("MIRN_PREFIX", harness_.dataRoot().c_str(), 1);
  // The engine must run before the hook sees it, and the hook must end before configureAndPing.
  // Failures below throw because gtest's ASSERT macros cannot be used in a constructor; harness_
  // is complete by then and is still destroyed.
  harness_.startEngine(launcher);
  if (beforeFirstPing) beforeFirstPing(harness_);
  const control::PingReply ping = harness_.configureAndPing();
  if (ping.error) throw std::runtime_error("the engine did not start: " + *ping.error);
  // Images named under demo.mirn.test are fetched from the loopback registry over plain HTTP.
  const ProgramRun mirror = run({"system", "config", "mirror", "set", "demo.mirn.test", "http://" + registryHost_});
  if (mirror.status != 0) throw std::runtime_error("mirror set failed: " + describe(mirror));
}

ProgramRun DemoEngine::run(const std::vector<std::string>& arguments) const { return harness_.run("mirn", arguments); }

void DemoEngine::installHello(const std::string& name, const std::string& owner, int hostPort) const {
  // The app's port stands before the host's: hostPort 40123 gives `8080:40123`.
  const ProgramRun installed = run({"catalog", "install", "demo-hello", "--name", name, "--var", "OWNER=" + owner, "-p",
                                    "8080:" + std::to_string(hostPort)});
  // A failed ASSERT returns from this function only; the caller goes on with the failure recorded.
  ASSERT_EQ(installed.status, 0) << describe(installed);
  EXPECT_NE(installed.out.find("Instance \"" + name + "\" is running"), std::string::npos) << describe(installed);
}

std::vector<std::string> DemoEngine::crashWithHelloRunning(const std::string& name) {
  installHello(name, "owner", freeLoopbackPort());
  const std::vector<std::string> containers = harness_.ociContainers();
  // EXPECT is used throughout because ASSERT needs a function that returns void.
  EXPECT_EQ(containers.size(), 1u);
  EXPECT_EQ(::kill(harness_.enginePid(), SIGKILL), 0);
  EXPECT_EQ(harness_.waitForEngine(), -1);
  // The same containers must still be listed once the engine is gone, which shows that they
  // outlive it.
  EXPECT_EQ(harness_.ociContainers(), containers);
  return containers;
}

void DemoEngine::setAutoStart(const std::string& name, bool autoStart) const {
  asio::thread_pool threads(1);
  auto client = EngineClient::create(threads.get_executor(), (harness_.dataRoot() / "engine.sock").string());
  // An exception is held back until the client has disconnected and the thread has been joined,
  // then rethrown to the caller.
  std::exception_ptr failure;
  try {
    asio::co_spawn(threads, changeAutoStart(client, name, autoStart), asio::use_future).get();
  } catch (...) {
    failure = std::current_exception();
  }
  // Every task of the client ends before its threads go.
  asio::co_spawn(threads, client->disconnect(), asio::use_future).get();
  // The client runs on the pool's executor, so this reference is dropped before the pool is
  // joined.
  client.reset();
  threads.join();
  if (failure) std::rethrow_exception(failure);
}

ProgramRun DemoEngine::curl(const std::vector<std::string>& arguments) const {
  // --noproxy '*' keeps proxy variables in the environment from diverting loopback requests, and
  // -sS hides the progress meter but still prints errors.
  std::string command = "curl -sS --noproxy '*' --max-time 20";
  for (const std::string& argument : arguments) command += " " + cli::testing::shellQuoted(argument);
  return harness_.shell(command);
}

std::string DemoEngine::url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string DemoEngine::page(int port) const {
  // The tool reports an instance running only once its health check passed
  // and its forwarders listen, so one request suffices.
  const ProgramRun fetched = curl({url(port)});
  // Without curl's -f an HTTP error status still exits 0, so the body of an error page is returned
  // like any other.
  return fetched.status == 0 ? fetched.out : std::string();
}

std::filesystem::path onlyAppFolder(const EngineHarness& harness) {
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(harness.dataRoot() / "apps")) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  EXPECT_EQ(folders.size(), 1u);
  // With no folder the result is an empty path; with several it is whichever the directory
  // iteration gave first.
  return folders.empty() ? std::filesystem::path() : folders.front();
}

nlohmann::json appInList(const DemoEngine& engine, const std::string& name) {
  const ProgramRun run = engine.run({"-o", "json", "app", "list"});
  // A null pointer converts to a JSON null, which callers can tell from an instance object.
  if (run.status != 0) return nullptr;
  for (const nlohmann::json& instance : nlohmann::json::parse(run.out)) {
    if (instance.value("name", "") == name) return instance;
  }
  return nullptr;
}

}  // namespace mirn::testing
