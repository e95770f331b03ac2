#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>

#include "cli/catalog_client.h"

namespace mirn::cli {
namespace {

template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, wrapped(std::move(task)), [&result](std::exception_ptr error, std::optional<T> value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  loop.run();
  return std::move(*result);
}

TEST(PreviewCatalogClient, KnowsOnlyItsSampleButGivesItsDocumentForAnyId) {
  const PreviewCatalogClient client;
  EXPECT_EQ(run(client.allManifests()), std::vector<AppManifest>{PreviewCatalogClient::sampleManifest()});
  EXPECT_EQ(run(client.manifest("sample-required-variables"))->name, "Sample App (Required Variables)");
  EXPECT_FALSE(run(client.manifest("Sample-Required-Variables")));
  EXPECT_FALSE(run(client.manifest("hello")));
  const auto compose = run(client.compose("anything", ""));
  ASSERT_EQ(compose.services().size(), 1u);
  EXPECT_EQ(compose.services().begin()->first, "app");
  EXPECT_EQ(compose.services().begin()->second.image()->rawValue(), "sample/app:latest");
  ASSERT_TRUE(compose.xMirn());
  EXPECT_EQ(compose.xMirn()->variables->size(), 3u);
  EXPECT_FALSE(run(client.iconData("sample-required-variables")));
}

TEST(MockCatalogClient, TestValueHoldsThePreviewManifestAndOneService) {
  const auto client = MockCatalogClient::testValue();
  EXPECT_EQ(run(client.allManifests()), std::vector<AppManifest>{AppManifest::preview()});
  EXPECT_EQ(run(client.manifest(AppManifest::preview().id)), AppManifest::preview());
  const auto compose = run(client.compose("other", "9"));
  ASSERT_EQ(compose.services().size(), 1u);
  EXPECT_EQ(compose.services().begin()->second.image()->rawValue(), "example:latest");
  EXPECT_FALSE(compose.xMirn());
}

TEST(MockCatalogClient, ComparesIdsExactly) {
  auto upper = AppManifest::preview();
  upper.id = "Hello";
  auto lower = upper;
  lower.id = "hello";
  const MockCatalogClient client({upper, lower}, PreviewCatalogClient::sampleCompose());
  EXPECT_EQ(run(client.manifest("hello"))->id, "hello");
  EXPECT_FALSE(run(client.manifest("HELLO")));
}

TEST(AppIconClient, NoneAndFailuresGiveNoIcon) {
  EXPECT_FALSE(run(AppIconClient::none().iconData("x")));
  setCatalogClient(std::make_shared<MockCatalogClient>(MockCatalogClient::testValue()));
  EXPECT_FALSE(run(AppIconClient::live().iconData("x")));
  setCatalogClient(std::make_shared<LiveCatalogClient>());
}

}  // namespace
}  // namespace mirn::cli
