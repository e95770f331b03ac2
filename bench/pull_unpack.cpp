// Cold pull, layer application and mke2fs of images from a registry reached
// over plain HTTP: the references given, else, from a loopback registry of its
// own, the multi-layer image built with umoci and a generated image of about
// 100 MB in many small files. Prints, per image, the milliseconds of each phase
// and the megabytes the snapshot file allocates. Needs root and, without
// references, the registry tools, like the integration tests.
//
// Usage: pull_unpack_bench [REFERENCE...]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "registry/tool_images.h"
#include "registry/uploader.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/layer_applier.h"
#include "runtime/linux/oci_image_store.h"

namespace {

using namespace mirn;

double millisecondsOf(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Five layers of 4,000 files of 5 KiB: text that gzip shrinks the way real
// files shrink, not to nothing.
void pushGeneratedImage(const std::string& host) {
  testing::RegistryUploader uploader(host);
  std::vector<testing::LayerBlob> layers;
  for (int layer = 0; layer < 5; ++layer) {
    std::vector<testing::TarEntry> entries;
    for (int file = 0; file < 4000; ++file) {
      std::string content;
      while (content.size() < 5 * 1024) content += Uuid::random().text() + " line " + std::to_string(file) + "\n";
      if (file % 100 == 0) entries.push_back(testing::folder("layer" + std::to_string(layer) + "/d" + std::to_string(file / 100)));
      entries.push_back(testing::file("layer" + std::to_string(layer) + "/d" + std::to_string(file / 100) + "/f" +
                                          std::to_string(file),
                                      content));
    }
    layers.push_back({testing::writeTar(entries, testing::TarCompression::gzip), "application/vnd.oci.image.layer.v1.tar+gzip"});
  }
  uploader.pushImage("generated", "latest", layers, runtime::Platform::host(),
                     std::string(runtime::media_types::ociManifest));
}

void measure(const std::string& name, const std::string& reference) {
  const auto work = testing::makeTemporaryFolder("mirn-bench");
  runtime::OciImageStore store(work / "images", std::make_shared<runtime::ContentStore>(work / "images" / "content"));
  std::optional<runtime::ImageRecord> record;
  const auto pull = millisecondsOf([&] { record = store.pull(reference, std::nullopt, true); });
  const auto host = runtime::Platform::host();

  const auto applyRoot = work / "apply";
  std::filesystem::create_directories(applyRoot);
  const auto apply = millisecondsOf([&] {
    runtime::LayerApplier applier(applyRoot);
    for (const auto& layer : record->manifestFor(host).layers) {
      const UniqueFd blob = record->openBlob(layer.digest);
      applier.apply(blob.get(), layer.digest, layer.mediaType);
    }
  });
  std::filesystem::remove_all(applyRoot);

  const auto snapshot = work / "snapshot";
  const auto unpack = millisecondsOf([&] {
    runtime::Ext4Unpacker(512ull * 1024 * 1024 * 1024).unpack(*record, host, OwnFolder::resolve(work), "snapshot");
  });
  struct stat status{};
  ::stat(snapshot.c_str(), &status);
  std::printf("%-10s size %8.1f MB  pull %8.1f ms  apply %8.1f ms  mke2fs %8.1f ms  allocated %8.1f MB\n",
              name.c_str(), static_cast<double>(record->sizeFor(host)) / 1e6, pull, apply, unpack - apply,
              static_cast<double>(status.st_blocks) * 512 / 1e6);
  std::filesystem::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int index = 1; index < argc; ++index) measure(argv[index], argv[index]);
    return 0;
  }
  testing::TestRegistry registry;
  testing::pushToolImages(registry.host());
  pushGeneratedImage(registry.host());
  measure("multi", registry.host() + "/multi:latest");
  measure("generated", registry.host() + "/generated:latest");
  return 0;
}
