/*
 * Runs the catalog service behind a router on a Unix socket and checks what a caller gets, often
 * both through the generated stub and through EngineClient. Each test starts a CatalogServer,
 * writes template files below its catalog folder and then calls the service. The files arrive
 * after the service was built, and one test adds a broken manifest between calls, so the tests
 * rely on the folder being read at call time. Where the right answer depends on the loader, a
 * second CatalogLoader over the same folder supplies the expected value.
 */
#include "engine/services/catalog_engine_service.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_files.h"
#include "log_capture.h"
#include "logic/engine_client.h"
#include "platform/unicode.h"
#include "platform/yaml/yaml_coding.h"
#include "rpc_harness.h"
#include "wire/catalog_service_client.h"
#include "wire/router.h"
#include "wire/rpc_error.h"

namespace mirn {
namespace {

namespace catalog_v1 = wire::catalog_v1;
using testing::writeFiles;
using wire::testing::runAwaitable;

// runAwaitable for results that are not default-constructible.
template <class T>
T runToEnd(asio::awaitable<T> task) {
  // The optional gives runAwaitable a type it can default-construct. The task is passed as a
  // parameter, so the coroutine frame owns it and it does not depend on the closure's lifetime.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  // The wrapper either returns a value or throws, so the optional is filled whenever this
  // dereference is reached.
  return std::move(*runAwaitable(wrapped(std::move(task))));
}

// The whole message a client sees when the loader throws. It holds nothing of the loader's own
// error text.
constexpr const char* kUnknownError = "Service method threw an unknown error.";

// Builds the YAML by plain concatenation, without quoting, so an id or name must not contain YAML
// syntax. `extra` is appended as further top-level lines and has to bring its own line ends.
std::string manifest(const std::string& id, const std::string& name, const std::string& extra = "") {
  return "id: " + id + "\nname: " + name + "\ndescription: d\nicon: icon.png\n" + extra;
}

// The catalog service alone on a router, served on a Unix socket, over a
// catalog in `<folder>/catalog`; the folder around it holds what must stay
// out of reach.
class CatalogServer {
 public:
  // Routes and gate are set before the host starts, so no call meets a half-configured router. The
  // loader gets its path before a test has written any template there.
  explicit CatalogServer(const std::shared_ptr<wire::CallGate>& gate = nullptr) {
    wire::registerRoutes(router_, std::make_shared<CatalogEngineService>(CatalogLoader(catalogRoot())));
    router_.setGate(gate);
    host_.emplace(router_, socket_.socketTarget());
  }
  // Every call ends with the server, then the pool its operations ran on
  // goes idle and is joined.
  ~CatalogServer() {
    // Only a test that called client() has this connection to close, and closing it needs the host
    // still running.
    if (client_) runAwaitable(client_->disconnect());
    client_.reset();
    host_.reset();
    threads_.join();
  }

  std::string catalogRoot() const { return folder_.path() + "/catalog"; }
  void write(const std::map<std::string, std::string>& files) { writeFiles(catalogRoot(), files); }
  void writeBeside(const std::map<std::string, std::string>& files) { writeFiles(folder_.path(), files); }

  wire::CatalogServiceClientStub& stub() { return stub_; }
  // Connects on first use, so tests that stay with the stub open no second connection. The
  // reference is valid until the server object is destroyed.
  EngineClient& client() {
    if (!client_) client_ = EngineClient::create(wire::testing::clientThreads().get_executor(), socket_.path() + "/s.sock");
    return *client_;
  }

  // Like the two helpers below, blocks until the answer is there. A failed call leaves as a
  // wire::RpcError, which failureOf() catches.
  catalog_v1::ListAppsResponse listApps() { return runAwaitable(stub_.listApps(catalog_v1::ListAppsRequest())); }
  catalog_v1::GetComposeResponse getCompose(const std::string& appId, const std::string& version = "") {
    catalog_v1::GetComposeRequest request;
    request.set_app_id(appId);
    request.set_version(version);
    return runAwaitable(stub_.getCompose(request));
  }
  catalog_v1::GetAppIconResponse getAppIcon(const std::string& appId) {
    catalog_v1::GetAppIconRequest request;
    request.set_app_id(appId);
    return runAwaitable(stub_.getAppIcon(request));
  }

 private:
  wire::testing::ShortTempDir folder_;
  wire::testing::ShortTempDir socket_;
  // Declared before the router, whose initialiser takes this pool's executor.
  asio::thread_pool threads_{2};
  wire::Router router_{threads_.get_executor()};
  // Optional so that the constructor can start it after the routes are registered, and the
  // destructor can end it before joining the pool.
  std::optional<wire::testing::ServerHost> host_;
  // This initialiser runs before the constructor body starts the host, so connect() must not need
  // a server that already listens.
  wire::CatalogServiceClientStub stub_{wire::testing::connect(socket_.socketTarget())};
  std::shared_ptr<EngineClient> client_;
};

// The status of a call that must fail.
template <class Call>
wire::RpcError failureOf(Call call) {
  // Only RpcError is caught. Another exception passes through and fails the test by itself.
  try {
    call();
  } catch (const wire::RpcError& error) {
    return error;
  }
  // The failure is not fatal, so the test goes on. The OK status returned below then also fails
  // the caller's check of the code.
  ADD_FAILURE() << "the call succeeded";
  return wire::RpcError(grpc::StatusCode::OK, "");
}

std::vector<std::string> names(const catalog_v1::ListAppsResponse& response) {
  std::vector<std::string> result;
  for (const auto& app : response.apps()) result.push_back(app.name());
  return result;
}

// A sort by bytes would begin with Beta, DELTA, Delta, since upper-case letters come before
// lower-case ones. Folding case puts alpha first and makes the three spellings of delta equal,
// which leaves their order to the loader.
TEST(CatalogEngineServiceTest, NamesSortCaseInsensitivelyAndEqualNamesKeepTheLoadersOrder) {
  const testing::LogCapture log;
  CatalogServer server;
  server.write({{"a/manifest.yaml", manifest("a", "gamma")},
                {"b/manifest.yaml", manifest("b", "Beta")},
                {"c/manifest.yaml", manifest("c", "alpha")},
                {"d/manifest.yaml", manifest("d", "Delta")},
                {"e/manifest.yaml", manifest("e", "delta")},
                {"f/manifest.yaml", manifest("f", "DELTA")}});
  // The loader lists folders in the file system's order.
  std::vector<std::string> expected = {"alpha", "Beta"};
  // Nothing is written between this listing and the service's own, so both should see the folders
  // in the same order.
  for (const AppManifest& app : CatalogLoader(server.catalogRoot()).loadAllManifests()) {
    // Names are equal under folding when neither is less than the other, so only d, e and f get
    // past this line. If the loader lists f, d, e, the expected middle part is DELTA, Delta,
    // delta.
    if (caseFoldedLess(app.name, "delta") || caseFoldedLess("delta", app.name)) continue;
    expected.push_back(app.name);
  }
  expected.push_back("gamma");

  EXPECT_EQ(names(server.listApps()), expected);
  // The service logs nothing.
  EXPECT_EQ(log.contents(), "");
  std::vector<std::string> clientNames;
  for (const AppManifest& app : runAwaitable(server.client().listCatalogApps())) clientNames.push_back(app.name);
  EXPECT_EQ(clientNames, expected);
}

// The three apps come back sorted by name, so index 0 is Bare, 1 is Full and 2 is Huge, in the
// response and in the client's list alike.
TEST(CatalogEngineServiceTest, ManifestFields) {
  CatalogServer server;
  server.write({{"bare/manifest.yaml", manifest("bare", "Bare")},
                {"bare/mirn-compose/v1.2.yaml", testing::kMinimalCompose},
                {"full/manifest.yaml",
                 manifest("full", "Full",
                          "category: Media\ntags: [a, b]\nwebPort: 8080\nwebScheme: https\nwebPath: /admin\n"
                          "links:\n"
                          "  - {url: 'https://src.example/full', type: sourceCode, label: Source}\n"
                          "  - {url: 'https://docs.example', type: documentation}\n")},
                {"huge/manifest.yaml", manifest("huge", "Huge", "webPort: 4294967296\n")}});

  const catalog_v1::ListAppsResponse response = server.listApps();
  ASSERT_EQ(response.apps_size(), 3);
  const catalog_v1::CatalogManifest& bare = response.apps(0);
  // Keys the manifest leaves out must stay absent on the wire. A port of 0 or an empty scheme
  // would look like a value that was set.
  EXPECT_FALSE(bare.has_web_port());
  EXPECT_FALSE(bare.has_web_scheme());
  EXPECT_FALSE(bare.has_web_path());
  // The bare manifest has no category, so this value is the default filled in for it.
  EXPECT_EQ(bare.category(), "Utilities");
  // The version comes from the compose file's name, v1.2.yaml, without the leading v and the
  // extension.
  EXPECT_EQ(bare.latest_version(), "1.2");

  const catalog_v1::CatalogManifest& full = response.apps(1);
  EXPECT_EQ(full.category(), "Media");
  EXPECT_EQ(full.web_port(), 8080);
  EXPECT_EQ(full.web_scheme(), "https");
  EXPECT_EQ(full.web_path(), "/admin");
  ASSERT_EQ(full.links_size(), 2);
  EXPECT_EQ(full.links(0).type(), "sourceCode");
  EXPECT_EQ(full.links(0).url(), "https://src.example/full");
  EXPECT_EQ(full.links(1).type(), "documentation");

  // 4294967296 is 2^32, one more than 32 unsigned bits hold, and would become 0 if cut to that
  // size. The port is left out instead, and the app is still listed.
  EXPECT_FALSE(response.apps(2).has_web_port());

  const std::vector<AppManifest> apps = runAwaitable(server.client().listCatalogApps());
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].webPort, std::nullopt);
  EXPECT_EQ(apps[0].webScheme, std::nullopt);
  EXPECT_EQ(apps[0].webPath, std::nullopt);
  EXPECT_EQ(apps[1].webPort, 8080);
  EXPECT_EQ(apps[1].links.at(0).type, LinkType::sourceCode);
  // The manifest labels this link Source, yet the client's value has no label, so callers cannot
  // count on labels in a listing.
  EXPECT_EQ(apps[1].links.at(0).label, std::nullopt);
  EXPECT_EQ(apps[2].webPort, std::nullopt);
}

// Versions compare by number, part by part: 1.10 is newer than 1.9 because 10 is greater than 9,
// while a comparison as text would choose 1.9. Each file names a different image, so a wrong
// choice shows in the decoded compose as well.
TEST(CatalogEngineServiceTest, ComposeIsTheNewestWhateverVersionIsAsked) {
  CatalogServer server;
  server.write({{"app/manifest.yaml", manifest("app", "App")},
                {"app/mirn-compose/v1.0.yaml", "services:\n  web:\n    image: busybox:1.34\n"},
                {"app/mirn-compose/v1.10.yaml", "services:\n  web:\n    image: busybox:1.36\n    ports: ['8080:80']\n"},
                {"app/mirn-compose/v1.9.yaml", "services:\n  web:\n    image: busybox:1.35\n"}});
  const MirnCompose newest = CatalogLoader(server.catalogRoot()).loadLatestCompose("app").first;

  // No version, two older ones that exist and one that has no file: each is answered with 1.10 and
  // none is an error.
  for (const std::string version : {"", "1.0", "1.9", "7"}) {
    const catalog_v1::GetComposeResponse response = server.getCompose("app", version);
    EXPECT_EQ(response.version(), "1.10") << version;
    // Compares decoded values, so the text sent may be formatted differently from the file.
    EXPECT_EQ(decodeYaml<MirnCompose>(response.compose_yaml(), DateStrategy::yamlTimestamp), newest) << version;
    const auto [compose, composeVersion] = runToEnd(server.client().getCatalogCompose("app", version));
    EXPECT_EQ(compose, newest);
    EXPECT_EQ(composeVersion, "1.10");
  }
}

TEST(CatalogEngineServiceTest, IconsAndTheirMisses) {
  CatalogServer server;
  // The icon's length of 10 is given explicitly because its bytes include a zero, where a string
  // built from the literal alone would end.
  server.write({{"app/manifest.yaml", manifest("app", "App")},
                {"app/mirn-compose/v1.yaml", testing::kMinimalCompose},
                {"app/icon.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
                {"plain/manifest.yaml", manifest("plain", "Plain")},
                {"plain/mirn-compose/v1.yaml", testing::kMinimalCompose}});
  // A template outside the catalog that a parent-folder step would reach.
  server.writeBeside({{"hello/manifest.yaml", manifest("hello", "Hello")},
                      {"hello/mirn-compose/v1.yaml", testing::kMinimalCompose},
                      {"hello/icon.svg", "<svg/>"}});

  const catalog_v1::GetAppIconResponse icon = server.getAppIcon("app");
  EXPECT_EQ(icon.icon_data(), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  EXPECT_EQ(icon.mime_type(), "image/png");
  EXPECT_EQ(runAwaitable(server.client().getCatalogAppIcon("app")), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));

  // A miss is a successful answer with empty fields, which EngineClient turns into nullopt. The
  // template beside the catalog does have an icon, so an answer with data for ../hello would show
  // that the id led out of the catalog.
  for (const std::string appId : {"plain", "unknown", "../hello", "", ".."}) {
    const catalog_v1::GetAppIconResponse miss = server.getAppIcon(appId);
    EXPECT_EQ(miss.icon_data(), "") << appId;
    EXPECT_EQ(miss.mime_type(), "") << appId;
    EXPECT_EQ(runAwaitable(server.client().getCatalogAppIcon(appId)), std::nullopt) << appId;
  }
}

TEST(CatalogEngineServiceTest, LoaderErrorsReachTheClientAsUnknown) {
  CatalogServer server;
  server.write({{"app/manifest.yaml", manifest("app", "App")},
                {"app/mirn-compose/v1.yaml", testing::kMinimalCompose},
                {"app/icon.svg", "<svg/>"}});
  server.writeBeside({{"hello/manifest.yaml", manifest("hello", "Hello")},
                      {"hello/mirn-compose/v1.yaml", testing::kMinimalCompose}});

  // The template at ../hello has a valid compose file, so its failure cannot come from a missing
  // file there. It gets the same answer as an id that does not exist.
  for (const std::string appId : {"unknown", "../hello"}) {
    const wire::RpcError error = failureOf([&] { server.getCompose(appId); });
    EXPECT_EQ(error.code(), grpc::StatusCode::UNKNOWN) << appId;
    EXPECT_EQ(error.message(), kUnknownError) << appId;
    const wire::RpcError clientError = failureOf([&] { runToEnd(server.client().getCatalogCompose(appId, "")); });
    EXPECT_EQ(clientError.code(), grpc::StatusCode::UNKNOWN) << appId;
  }

  // One manifest that does not decode fails every listing, and nothing else.
  server.write({{"broken/manifest.yaml", "id: [unclosed"}});
  const wire::RpcError listing = failureOf([&] { server.listApps(); });
  EXPECT_EQ(listing.code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(listing.message(), kUnknownError);
  EXPECT_EQ(server.getCompose("app").version(), "1");
  EXPECT_EQ(server.getAppIcon("app").mime_type(), "image/svg+xml");
}

TEST(CatalogEngineServiceTest, ACallWaitsAtTheGateAndIsThenAnswered) {
  const auto gate = std::make_shared<wire::testing::ManualGate>();
  CatalogServer server(gate);
  server.write({{"app/manifest.yaml", manifest("app", "App")}});

  // Started as a future because a blocking call would keep this thread from ever opening the gate.
  auto listing = asio::co_spawn(wire::testing::clientThreads(), server.stub().listApps(catalog_v1::ListAppsRequest()),
                                asio::use_future);
  // Makes sure the call has reached the gate. Opening it earlier could let the call pass without
  // having waited.
  ASSERT_TRUE(wire::testing::eventually([&] { return gate->waiting() == 1; }));
  gate->open();
  EXPECT_EQ(names(listing.get()), std::vector<std::string>{"App"});
}

}  // namespace
}  // namespace mirn
