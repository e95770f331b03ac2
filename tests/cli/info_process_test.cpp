/*
 * Runs the "app info" commands as a separate process against a scripted fake engine, then checks
 * exit status, printed text and the requests the engine recorded. The fixture's constructor
 * scripts the instance list, and each test adds the catalog, environment or error replies it needs
 * before it starts the command. The last two tests bring in a second engine behind --socket, which
 * separates the calls that follow that option from the catalog calls that stay with the data root.
 */
#include <gtest/gtest.h>

#include "logic/conversions/settings_conversions.h"
#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

namespace catalog_v1 = wire::catalog_v1;

// The two notices take different paths when printed. ADMIN_PASSWORD is supplied by
// scriptEnvironment(), so the first field shows a value; MISSING is supplied nowhere, so the
// second field shows a dash.
constexpr const char* kComposeWithNotices = R"(services:
  web:
    image: busybox:1.35
    x-mirn:
      notices:
        - id: first-login
          title: First login
          style: info
          elements:
            - type: text
              content: Sign in as admin.
            - type: field
              label: Password
              source: ADMIN_PASSWORD
        - id: backups
          title: Backups
          style: warning
          elements:
            - type: field
              label: Token
              source: MISSING
)";

class InfoCommands : public MirnProcess {
 public:
  InfoCommands() {
    auto instance = sampleInstance(kWebId, "web", InstanceState::running, {{"web", ContainerState::running}});
    // Must equal the id of the second notice in kComposeWithNotices, or no notice would be printed
    // as dismissed.
    instance.dismissedNoticeIds = {"backups"};
    scriptInstances({instance});
  }

  void scriptCatalog(const std::string& category) {
    catalog_v1::ListAppsResponse apps;
    auto* manifest = apps.add_apps();
    manifest->set_id("Hello");  // another template in other letter case
    manifest->set_name("Other");
    manifest = apps.add_apps();
    // Only this entry has a tagline and a category, so the "show" test passes only if the id is
    // matched with exact letter case. Picking the first entry, "Hello", would lose both lines.
    manifest->set_id("hello");
    manifest->set_name("Hello");
    manifest->set_tagline("Says hello");
    manifest->set_category(category);
    manifest->set_latest_version("1.0");
    engine_->script("ListApps", {Answer{.messages = {message(apps)}}});
    catalog_v1::GetComposeResponse compose;
    compose.set_compose_yaml(kComposeWithNotices);
    compose.set_version("1.0");
    engine_->script("GetCompose", {Answer{.messages = {message(compose)}}});
  }

  void scriptEnvironment() {
    v1::GetEnvConfigurationResponse response;
    auto* variable = response.add_variables();
    // The variable belongs to the container of the service "web", the one whose notices are
    // printed.
    variable->set_container_name("web");
    variable->set_name("ADMIN_PASSWORD");
    variable->set_value("s3cret");
    engine_->script("GetEnvConfiguration", {Answer{.messages = {message(response)}}});
  }
};

TEST_F(InfoCommands, InfoDefaultsToShowWithTheManifestFromTheCatalog) {
  scriptCatalog("Media");
  const auto result = mirn({"app", "info", "web"});
  EXPECT_EQ(result.status, 0) << result.err;
  // rfind with position 0 can match only at the start, which makes this a prefix test: 0 when the
  // output begins with the text, npos otherwise.
  EXPECT_EQ(result.out.rfind("web\nSays hello\n\nID:               " + kWebId + "\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nCategory:         Media\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nContainers:\n  NAME    STATE\n  web     Running\n"), std::string::npos) << result.out;
}

TEST_F(InfoCommands, ShowWithoutCatalogLeavesOutTheManifestLines) {
  // A failing catalog does not fail "show": the status stays 0 and only the lines taken from the
  // manifest disappear.
  scriptError("ListApps", grpc::StatusCode::UNKNOWN, "Service method threw an unknown error.");
  const auto result = mirn({"-o", "json", "app", "info", "show", "web"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("category"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"createdAt\": \"1970-01-01T00:00:00Z\""), std::string::npos) << result.out;
}

TEST_F(InfoCommands, NoticesListResolvesFieldsAndMarksDismissed) {
  scriptCatalog("Media");
  scriptEnvironment();
  const auto result = mirn({"app", "info", "notices", "web"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Comparing the whole output fixes the order of the notices, the single blank line between them
  // and the em dash printed for a field without a value.
  EXPECT_EQ(result.out,
            "[info] First login\n  ID: first-login\n  Sign in as admin.\n  Password: s3cret\n\n"
            "[warning] Backups (dismissed)\n  ID: backups\n  Token: \u2014\n");
  const auto requests = engine_->requests<catalog_v1::GetComposeRequest>("GetCompose");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_id(), "hello");
  // The request names no version, although the catalog entry lists 1.0 as its latest.
  EXPECT_EQ(requests[0].version(), "");
}

TEST_F(InfoCommands, NoticesListFailsWhenTheCatalogDoes) {
  // Notices come from the compose text, so here a catalog error ends the command with status 1 and
  // empty standard output, unlike in "show".
  scriptError("GetCompose", grpc::StatusCode::UNKNOWN, "Service method threw an unknown error.");
  const auto result = mirn({"app", "info", "notices", "ls", "web"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: unknown: \"Service method threw an unknown error.\"\n");
}

TEST_F(InfoCommands, DismissPassesTheIdUncheckedAndRestorePrintsTheName) {
  scriptInstanceReply<v1::DismissNoticeResponse>("DismissNotice", sampleInstance(kWebId, "web"));
  scriptInstanceReply<v1::RestoreAllNoticesResponse>("RestoreAllNotices", sampleInstance(kWebId, "web"));
  // This id is in no scripted compose text, yet the command succeeds and sends it on unchanged.
  auto result = mirn({"app", "info", "notices", "dismiss", "web", "no-such-notice"});
  EXPECT_EQ(result.out, "Dismissed notice 'no-such-notice' for web.\n");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto requests = engine_->requests<v1::DismissNoticeRequest>("DismissNotice");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].notice_id(), "no-such-notice");
  result = mirn({"app", "info", "notices", "restore", "web"});
  EXPECT_EQ(result.out, "Restored all notices for web.\n");
  result = mirn({"-o", "json", "app", "info", "notices", "restore", "web"});
  // The 22 characters are the opening brace, the newline and the first key with its value, enough
  // to show that JSON output prints the instance in place of the sentence.
  EXPECT_EQ(result.out.substr(0, 22), "{\n  \"autoStart\": false");
}

TEST_F(InfoCommands, CatalogDataIgnoresTheSocketOption) {
  // The instance list comes from the engine the option names; the catalog
  // from the one in the data root.
  const wire::testing::ShortTempDir otherFolder;
  // Declared after its folder, so it is destroyed first, while the directory of its socket still
  // exists.
  FakeEngine other(otherFolder.path());
  v1::ListInstancesResponse instances;
  *instances.add_instances() = toProto(sampleInstance(kWebId, "web"));
  other.script("ListInstances", {Answer{.messages = {message(instances)}}});
  scriptCatalog("Media");
  scriptEnvironment();
  other.script("GetEnvConfiguration", {Answer{}});
  const auto result = mirn({"--socket", other.socketPath(), "app", "info", "notices", "web"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(other.callCount("GetCompose"), 0u);
  EXPECT_EQ(engine_->callCount("GetCompose"), 1u);
  // The data root's engine serves the catalog without being pinged first.
  EXPECT_EQ(engine_->callCount("Ping"), 0u);
}

TEST_F(InfoCommands, CatalogWithoutEngineSocketNamesTheDefaultPath) {
  // The engine named by --socket answers; the data root holds no socket.
  const wire::testing::ShortTempDir otherFolder;
  FakeEngine other(otherFolder.path());
  v1::ListInstancesResponse instances;
  *instances.add_instances() = toProto(sampleInstance(kWebId, "web"));
  other.script("ListInstances", {Answer{.messages = {message(instances)}}});
  // engine_ is empty from here on, so nothing later in this test may call through it.
  engine_.reset();
  // remove() returns false instead of throwing when the file is already gone, so it does not
  // matter whether the engine deleted its socket on shutdown.
  std::filesystem::remove(root_ + "/engine.sock");
  const auto result = mirn({"--socket", other.socketPath(), "app", "info", "notices", "web"});
  EXPECT_EQ(result.status, 1);
  // The path is the data root's, not the one given to --socket, which shows that the catalog
  // connection is the one that failed.
  EXPECT_EQ(result.err, "Error: Engine socket not available at " + root_ + "/engine.sock\n");
}

}  // namespace
}  // namespace mirn::cli::testing
