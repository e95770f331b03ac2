// The real engine with the shipped and the demo catalogs, driven through the real `mirn`: one
// per group of cases. The demo images come from a registry on loopback that
// demo/build-images.sh fills once per test binary, from images it builds once
// per build folder (build/tests/integration/demo-images); demo.mirn.test is mirrored
// to it, as a user of the demo would set it up.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_harness.h"

namespace mirn::testing {

// The loopback registry with the demo images, made on first use.
const std::string& demoRegistryHost();

class DemoEngine {
 public:
  // Starts the engine, configures its data root and sets the mirror;
  // `beforeFirstPing` runs on the started engine before anything serves.
  // `catalogs`: folders of templates bundled beside the shipped and demo ones;
  // `launcher`: as EngineHarness::startEngine takes it.
  explicit DemoEngine(const std::function<void(EngineHarness&)>& beforeFirstPing = {},
                      const std::vector<std::filesystem::path>& catalogs = {},
                      const std::vector<std::string>& launcher = {});

  EngineHarness& harness() { return harness_; }
  // `mirn` with `arguments`, killed after 60 seconds.
  ProgramRun run(const std::vector<std::string>& arguments) const;
  // `mirn catalog install demo-hello` as `name`, greeting `owner`, its web
  // port on `hostPort`; fails the test unless it ends running.
  void installHello(const std::string& name, const std::string& owner, int hostPort) const;
  // Installs demo-hello as `name`, then kills the engine as a crash would
  // (SIGKILL), its app's container left running: the runtime's containers.
  std::vector<std::string> crashWithHelloRunning(const std::string& name);
  // The body of GET / on the host's loopback at `port`, empty when it does
  // not answer.
  std::string page(int port) const;
  // Turns auto-start of the instance called `name` on or off through the
  // engine client library, as the desktop application does: no command
  // changes it.
  void setAutoStart(const std::string& name, bool autoStart) const;
  // curl on the host with `arguments`, 20 seconds at most.
  ProgramRun curl(const std::vector<std::string>& arguments) const;
  // "http://127.0.0.1:<port>/".
  static std::string url(int port);

 private:
  // Made before the harness: the registry's storage lives in the process's
  // temporary folder, not in the harness's, which goes with the harness.
  std::string registryHost_ = demoRegistryHost();
  EngineHarness harness_;
};

// The app called `name` as `mirn -o json app list` shows it; null when the
// list fails or does not show it.
nlohmann::json appInList(const DemoEngine& engine, const std::string& name);

// A run's status and both outputs, for failure messages.
std::string describe(const ProgramRun& run);

// The folder of the one app in the harness's data root; fails the test when
// there is not exactly one.
std::filesystem::path onlyAppFolder(const EngineHarness& harness);


}  // namespace mirn::testing
