/*
 * Builds a single BusyBox image with a large layer of empty files, pushes it under several
 * repository names, and derives catalog templates from a model one. The two functions share no
 * state and meet only in the repository names and the tag 1, so a template's image is found only
 * if its name was also pushed.
 */
#include "e2e/many_files_images.h"

#include <fstream>

#include "platform/file_contents.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "runtime/oci_types.h"

namespace mirn::testing {

namespace fs = std::filesystem;

void pushManyFilesImages(const std::string& registryHost, int files, const std::vector<std::string>& repositories) {
  const auto work = makeTemporaryFolder("mirn-many-files");
  const BusyboxBundle many = startBusyboxBundle(work, "many", {"sh", "sleep"});
  runChecked({"umoci", "repack", "--image", many.image, many.bundle.string()});

  std::vector<TarEntry> entries;
  for (int i = 0; i < files; ++i) {
    // The folder's entry goes in ahead of its files: with 2500 files, i = 0, 1000 and 2000 add
    // many/0, many/1 and many/2, and the last holds 500.
    if (i % 1000 == 0) entries.push_back(folder("many/" + std::to_string(i / 1000)));
    entries.push_back(file("many/" + std::to_string(i / 1000) + "/" + std::to_string(i), ""));
  }
  const auto layer = work / "many.tar.gz";
  std::ofstream(layer, std::ios::binary) << writeTar(entries, TarCompression::gzip);
  runChecked({"umoci", "raw", "add-layer", "--image", many.image, layer.string()});
  for (const std::string& repository : repositories) {
    // The configuration names the repository: one manifest each, one layer blob for all.
    runChecked({"umoci", "config", "--image", many.image, "--tag", repository, "--os", "linux", "--architecture",
                runtime::Platform::host().architecture, "--config.cmd", "/bin/sh", "--config.env",
                "MIRN_IMAGE=" + repository});
    runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false",
                "oci:" + many.layout + ":" + repository, "docker://" + registryHost + "/" + repository + ":1"});
  }
  fs::remove_all(work);
}

void writeManyFilesTemplates(const fs::path& catalog, const std::vector<std::string>& repositories) {
  const fs::path model = fs::path(MIRN_E2E_CATALOG) / "many-files";
  const std::string manifest = readFileContents(model / "manifest.yaml");
  const std::string compose = readFileContents(model / "mirn-compose" / "v1.0.0.yaml");
  // Replaces the first occurrence only. If `from` is absent, find gives npos and replace throws
  // std::out_of_range, so a changed model stops the test instead of yielding a template with the
  // old id or image.
  const auto renamed = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const std::string& repository : repositories) {
    const fs::path folder = catalog / repository;
    fs::create_directories(folder / "mirn-compose");
    // Throws if the icon is already there, so `catalog` must not yet hold this repository and the
    // names must not repeat.
    fs::copy_file(model / "icon.svg", folder / "icon.svg");
    std::ofstream(folder / "manifest.yaml") << renamed(manifest, "id: many-files", "id: " + repository);
    std::ofstream(folder / "mirn-compose" / "v1.0.0.yaml")
        << renamed(compose, "demo.mirn.test/many-files:1", "demo.mirn.test/" + repository + ":1");
  }
}

}  // namespace mirn::testing
