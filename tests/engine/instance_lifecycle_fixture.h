// An instance manager on the runtime double with a snapshot store, and
// instances created from a template each test writes: for the start, stop
// and removal tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_files.h"
#include "container_service_fixture.h"
#include "models/container_error.h"

namespace mirn::testing {

// The image every container of these templates runs.
inline constexpr const char* kImage = "registry.example.com/web:1";

// a, b after a, c after b with host port 8080.
inline std::string threeContainers() {
  const std::string image = std::string("    image: ") + kImage + "\n";
  return "services:\n  a:\n" + image + "  b:\n" + image + "    depends_on: [a]\n  c:\n" + image +
         "    depends_on: [b]\n    ports: [\"8080:80\"]\n";
}

class InstanceLifecycleFixture : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    startWithSnapshots();
    // Tests read the debug lines too.
    ::setenv("MIRN_LOG_LEVEL", "debug", 1);
  }
  void TearDown() override {
    ::unsetenv("MIRN_LOG_LEVEL");
    ContainerServiceFixture::TearDown();
  }

  // Writes template "app" (its manifest gets `manifestLines` too), puts
  // every image it names into the image store and creates instance `id`.
  AppInstance install(const std::string& compose, const std::string& manifestLines = "",
                      const std::string& id = kInstance, ContainerServiceProtocol::PortOverrides ports = {}) {
    writeFiles(catalog.path(),
               {{"app/manifest.yaml", "id: app\nname: App\ndescription: d\nicon: icon.png\n" + manifestLines},
                {"app/mirn-compose/v1.0.yaml", compose}});
    const ContainerService::LoadedTemplate loaded = service->loadTemplate("app").value();
    for (const ContainerConfig& config : loaded.containers) {
      images->add(runtime::testing::makeRecord(config.imageReference()));
    }
    return run(service->createInstance("app", "", id, id + " name", dataPath(id).string(), {}, std::move(ports)));
  }
  std::filesystem::path dataPath(const std::string& id) const { return dataRoot() / "apps" / ("app-" + id); }

  // The updates of the instance's own stream from now until `ended()`.
  class Updates {
   public:
    Updates(CoroutineRunner& runner, std::shared_ptr<InstanceStateStream> stream)
        : runner_(runner), stream_(std::move(stream)), updates_(stream_->subscribe()) {}
    std::vector<InstanceStateUpdate> ended() {
      stream_->close();
      return runner_.run(drainStream(updates_));
    }
    std::vector<std::string> endedEvents() {
      std::vector<std::string> events;
      for (const InstanceStateUpdate& update : ended()) events.push_back(update.eventType);
      return events;
    }

   private:
    CoroutineRunner& runner_;
    std::shared_ptr<InstanceStateStream> stream_;
    AsyncStream<InstanceStateUpdate> updates_;
  };
  Updates follow(const std::string& id = kInstance) { return Updates(runner, run(service->getStateStream(id))); }

  // The container calls of `kind`, by container id, in the order they ended.
  std::vector<std::string> calls(runtime::testing::ContainerCallKind kind) const {
    std::vector<std::string> ids;
    for (const runtime::testing::ContainerCall& call : fakeRuntime->calls()) {
      if (call.kind == kind && call.succeeded) ids.push_back(call.containerId);
    }
    return ids;
  }
};

}  // namespace mirn::testing
