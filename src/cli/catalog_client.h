// The tool's only way to the app catalog. Commands take the process-wide
// client when they run; an ordinary run gets the live one, which asks the
// engine on the default socket (never `--socket`) through a fresh engine
// client per call, with no ping first, each call bounded by the engine
// connection's limit. Tests install the preview or mock client.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compose/mirn_compose.h"
#include "models/app_manifest.h"

namespace mirn::cli {

class CatalogClientProtocol {
 public:
  virtual ~CatalogClientProtocol() = default;

  virtual asio::awaitable<std::vector<AppManifest>> allManifests() const = 0;
  // The first manifest whose id equals `id` exactly; nothing when none does.
  virtual asio::awaitable<std::optional<AppManifest>> manifest(std::string id) const = 0;
  virtual asio::awaitable<MirnCompose> compose(std::string templateId, std::string version) const = 0;
  virtual asio::awaitable<std::optional<std::string>> iconData(std::string appId) const = 0;
};

// Every call asks the engine's catalog service; errors pass on unchanged
// ("Engine socket not available at <path>" when there is no engine), and a
// call unanswered after 3 seconds fails with CLIError::engineNotRunning.
class LiveCatalogClient final : public CatalogClientProtocol {
 public:
  asio::awaitable<std::vector<AppManifest>> allManifests() const override;
  asio::awaitable<std::optional<AppManifest>> manifest(std::string id) const override;
  asio::awaitable<MirnCompose> compose(std::string templateId, std::string version) const override;
  asio::awaitable<std::optional<std::string>> iconData(std::string appId) const override;
};

// One built-in sample template whose variables must all be entered.
class PreviewCatalogClient final : public CatalogClientProtocol {
 public:
  static const AppManifest& sampleManifest();
  static const MirnCompose& sampleCompose();

  asio::awaitable<std::vector<AppManifest>> allManifests() const override;
  asio::awaitable<std::optional<AppManifest>> manifest(std::string id) const override;
  asio::awaitable<MirnCompose> compose(std::string templateId, std::string version) const override;
  asio::awaitable<std::optional<std::string>> iconData(std::string appId) const override;
};

// Fixed manifests and one compose document for every template.
class MockCatalogClient final : public CatalogClientProtocol {
 public:
  MockCatalogClient(std::vector<AppManifest> manifests, MirnCompose compose);
  // The test value: the model's sample manifest and a document with one
  // service `app` running "example:latest".
  static MockCatalogClient testValue();

  asio::awaitable<std::vector<AppManifest>> allManifests() const override;
  asio::awaitable<std::optional<AppManifest>> manifest(std::string id) const override;
  asio::awaitable<MirnCompose> compose(std::string templateId, std::string version) const override;
  asio::awaitable<std::optional<std::string>> iconData(std::string appId) const override;

 private:
  std::vector<AppManifest> manifests_;
  MirnCompose compose_;
};

// The client commands use: the live one unless another was set.
std::shared_ptr<const CatalogClientProtocol> catalogClient();
void setCatalogClient(std::shared_ptr<const CatalogClientProtocol> client);

// A template's icon through the current catalog client; never fails.
struct AppIconClient {
  std::function<asio::awaitable<std::optional<std::string>>(std::string appId)> iconData;

  // Any failure of the catalog client gives no icon.
  static AppIconClient live();
  // Always no icon.
  static AppIconClient none();
};

}  // namespace mirn::cli
