/*
 * Checks the catalog clients that answer from fixed data, and the icon client on top of them,
 * within the test process. Each call returns a coroutine that runCoroutine runs to its result. The
 * last test also swaps the process-wide catalog client and has to set it back.
 */
#include <gtest/gtest.h>

#include <optional>

#include "cli/catalog_client.h"
#include "run_coroutine.h"

namespace mirn::cli {
namespace {

using testing::runCoroutine;

TEST(PreviewCatalogClient, KnowsOnlyItsSampleButGivesItsDocumentForAnyId) {
  const PreviewCatalogClient client;
  EXPECT_EQ(runCoroutine(client.allManifests()), std::vector<AppManifest>{PreviewCatalogClient::sampleManifest()});
  EXPECT_EQ(runCoroutine(client.manifest("sample-required-variables"))->name, "Sample App (Required Variables)");
  EXPECT_FALSE(runCoroutine(client.manifest("Sample-Required-Variables")));
  EXPECT_FALSE(runCoroutine(client.manifest("hello")));
  // Neither the id nor the version matters here: an unknown id still gets the sample document.
  const auto compose = runCoroutine(client.compose("anything", ""));
  ASSERT_EQ(compose.services().size(), 1u);
  EXPECT_EQ(compose.services().begin()->first, "app");
  EXPECT_EQ(compose.services().begin()->second.image()->rawValue(), "sample/app:latest");
  ASSERT_TRUE(compose.xMirn());
  EXPECT_EQ(compose.xMirn()->variables->size(), 3u);
  EXPECT_FALSE(runCoroutine(client.iconData("sample-required-variables")));
}

TEST(MockCatalogClient, TestValueHoldsThePreviewManifestAndOneService) {
  const auto client = MockCatalogClient::testValue();
  EXPECT_EQ(runCoroutine(client.allManifests()), std::vector<AppManifest>{AppManifest::preview()});
  EXPECT_EQ(runCoroutine(client.manifest(AppManifest::preview().id)), AppManifest::preview());
  const auto compose = runCoroutine(client.compose("other", "9"));
  ASSERT_EQ(compose.services().size(), 1u);
  EXPECT_EQ(compose.services().begin()->second.image()->rawValue(), "example:latest");
  EXPECT_FALSE(compose.xMirn());
}

TEST(MockCatalogClient, ComparesIdsExactly) {
  auto upper = AppManifest::preview();
  upper.id = "Hello";
  auto lower = upper;
  lower.id = "hello";
  // The ids differ only in case and "Hello" comes first, so a lookup that ignored case would
  // return the wrong manifest.
  const MockCatalogClient client({upper, lower}, PreviewCatalogClient::sampleCompose());
  EXPECT_EQ(runCoroutine(client.manifest("hello"))->id, "hello");
  EXPECT_FALSE(runCoroutine(client.manifest("HELLO")));
}

TEST(AppIconClient, NoneAndFailuresGiveNoIcon) {
  EXPECT_FALSE(runCoroutine(AppIconClient::none().iconData("x")));
  // This setting outlives the test. The check below is an EXPECT, so the live client is put back
  // even if it fails, and later tests do not meet the mock.
  setCatalogClient(std::make_shared<MockCatalogClient>(MockCatalogClient::testValue()));
  EXPECT_FALSE(runCoroutine(AppIconClient::live().iconData("x")));
  setCatalogClient(std::make_shared<LiveCatalogClient>());
}

}  // namespace
}  // namespace mirn::cli
