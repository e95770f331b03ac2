// The shipped catalog on its real images. Only with MIRN_E2E_PUBLIC=1 (never
// in CI, which cannot reach the public registries): each template is
// installed from the public registries, with no mirror for their images,
// must come up healthy and answer on its port, and is removed again.
//
// The engine, its bridge and its containers stay in the test binary's own
// network namespace, as in every end-to-end test; only the engine's registry
// requests leave it, through PublicRelay as its HTTPS proxy. The containers
// have no way out, so a template must work offline once pulled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/demo_engine.h"
#include "e2e/public_relay.h"
#include "models/environment_guard.h"
#include "platform/file_contents.h"
#include "registry/test_registry.h"

namespace mirn::testing {
namespace {

// A pull of postgres and adminer together is some 200 MB.
constexpr auto kInstallLimit = std::chrono::minutes(10);

enum class Answer {
  page,    // GET / answers 200 with `expected` in its body
  redis,   // a PING without a password is refused with NOAUTH
};

struct ShippedTemplate {
  const char* id;
  int containerPort;  // published on a free host port
  Answer answer;
  // In the page: an init file of the template (its whole text) or a text.
  const char* initFile;
  const char* expected;
};

const ShippedTemplate kTemplates[] = {
    {"welcome", 8080, Answer::page, "www/index.html", nullptr},
    {"static-site", 80, Answer::page, "html/index.html", nullptr},
    {"whoami", 8080, Answer::page, nullptr, "Hostname: "},
    {"key-value", 6379, Answer::redis, nullptr, "-NOAUTH"},
    {"db-admin", 8080, Answer::page, nullptr, "Adminer"},
};

std::string initFileText(const ShippedTemplate& shipped) {
  return readFileContents(std::filesystem::path(MIRN_SHIPPED_CATALOG) / shipped.id / "init-files" / shipped.initFile);
}

// Checks that the running template answers on `port` as its table row says.
void expectAnswers(DemoEngine& engine, const ShippedTemplate& shipped, int port) {
  if (shipped.answer == Answer::redis) {
    const ProgramRun ping = engine.harness().shell(
        "timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
        " && printf \"PING\\r\\n\" >&3 && head -c 7 <&3'");
    EXPECT_EQ(ping.out, shipped.expected) << describe(ping);
    return;
  }
  const ProgramRun page = engine.curl({"-f", "-L", DemoEngine::url(port)});
  ASSERT_EQ(page.status, 0) << describe(page);
  if (shipped.initFile) {
    EXPECT_EQ(page.out, initFileText(shipped));
  } else {
    EXPECT_NE(page.out.find(shipped.expected), std::string::npos) << page.out;
  }
}

TEST(PublicTemplatesEndToEnd, EachShippedTemplateInstallsFromThePublicRegistriesAndAnswers) {
  const char* flag = std::getenv("MIRN_E2E_PUBLIC");
  if (!flag || std::string(flag) != "1") {
    GTEST_SKIP() << "set MIRN_E2E_PUBLIC=1 on a machine that reaches the public registries to install the shipped "
                    "templates from them";
  }
  PublicRelay relay;
  // The engine inherits them when the harness starts it; the loopback
  // registry of the demo images stays direct.
  const ScopedEnvironmentVariable proxy("https_proxy", relay.proxyUrl());
  const ScopedEnvironmentVariable direct("no_proxy", std::string("127.0.0.1,localhost"));
  DemoEngine engine;

  for (const ShippedTemplate& shipped : kTemplates) {
    SCOPED_TRACE(shipped.id);
    const int port = freeLoopbackPort();
    const auto started = std::chrono::steady_clock::now();
    // Ends once the instance runs and its health checks pass, or fails.
    const ProgramRun installed = engine.harness().run(
        "mirn",
        {"catalog", "install", shipped.id, "--name", shipped.id, "-p",
         std::to_string(shipped.containerPort) + ":" + std::to_string(port)},
        kInstallLimit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(installed.status, 0) << "after " << seconds.count() << " s\n" << describe(installed);
    if (installed.status == 0) {
      EXPECT_NE(installed.out.find(std::string("Instance \"") + shipped.id + "\" is running"), std::string::npos)
          << describe(installed);
      expectAnswers(engine, shipped, port);
    }

    // A failed install may have left its instance: it goes too.
    const ProgramRun listed = engine.run({"app", "list"});
    if (installed.status == 0 || listed.out.find(shipped.id) != std::string::npos) {
      const ProgramRun removed = engine.run({"app", "remove", shipped.id, "--force"});
      EXPECT_EQ(removed.status, 0) << describe(removed);
    }
    const ProgramRun after = engine.run({"app", "list"});
    EXPECT_EQ(after.out.find(shipped.id), std::string::npos) << describe(after);
    EXPECT_TRUE(engine.harness().ociContainers().empty());
  }
}

}  // namespace
}  // namespace mirn::testing
