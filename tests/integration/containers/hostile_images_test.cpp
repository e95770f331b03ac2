// Images a compromised registry could serve, pulled into the image store of
// the busybox image as the engine pulls: each row checks the answer (a clear
// error, or the image pulled and then started, or unpacked as `umoci unpack`
// unpacks it) and the memory it cost, and then the store still pulls and
// starts the healthy busybox image.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "platform/unique_fd.h"
#include "platform/json_coding.h"
#include "registry/crafted_images.h"
#include "registry/link_mazes.h"
#include "registry/tar_writer.h"
#include "registry/test_registry.h"
#include "registry/unpacked_trees.h"
#include "registry/uploader.h"
#include "runtime/errors.h"
#include "runtime/linux/layer_applier.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::busyboxImage;
using testing::ContainerTest;
using testing::LayerBlob;
using testing::RegistryUploader;
using testing::treeOf;

// The pull, with the start or unpack after it, must stay below this growth of
// the process's peak resident memory.
constexpr std::uint64_t kMemoryBoundKiB = 64 * 1024;
// The parts an unpacked row's lookups may walk, links' texts included.
constexpr std::uint64_t kPartsWalkedBound = 100;

// A registry of these tests' own, so a row can reach into its storage.
testing::TestRegistry& hostileRegistry() {
  static testing::TestRegistry registry;
  return registry;
}

struct Crafting {
  RegistryUploader uploader;
  std::string host;
  fs::path storage;
  ImageStore& store;
};

// A field of /proc/self/status in KiB.
std::uint64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field;
  return 0;
}

// Sets the peak resident size back to the current one, and answers it.
std::uint64_t resetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

const ImageManifest& boxManifest() { return busyboxImage().record->manifestFor(Platform::host()); }

Json boxConfig() { return Json::parse(*busyboxImage().record->readBlobUpTo(boxManifest().config.digest, 1 << 22)); }

std::vector<LayerBlob> boxLayers() {
  std::vector<LayerBlob> layers;
  for (const auto& layer : boxManifest().layers) {
    layers.push_back({*busyboxImage().record->readBlobUpTo(layer.digest, 1 << 30), layer.mediaType});
  }
  return layers;
}

// The busybox config with the value at `pointer` replaced by `raw` JSON text.
std::string boxConfigWith(const std::string& pointer, const std::string& raw) {
  auto config = boxConfig();
  const std::string placeholder = "value-of-the-row";
  config[Json::json_pointer(pointer)] = placeholder;
  auto text = config.dump();
  text.replace(text.find('"' + placeholder + '"'), placeholder.size() + 2, raw);
  return text;
}

std::string oci() { return std::string(media_types::ociManifest); }

std::string pushBoxWithConfig(Crafting& crafting, const std::string& repository, const std::string& config) {
  crafting.uploader.pushImageWithConfig(repository, "latest", config, boxLayers(), oci());
  return crafting.host + "/" + repository + ":latest";
}

// An index of the host's entry only, declaring `declaredSize` bytes when
// given.
std::string pushBehindIndex(Crafting& crafting, const std::string& repository, const std::string& config,
                            std::optional<std::int64_t> declaredSize = std::nullopt) {
  auto manifest = crafting.uploader.pushImageWithConfig(repository, "", config, boxLayers(), oci());
  manifest.platform = Platform::host();
  if (declaredSize) manifest.size = *declaredSize;
  crafting.uploader.pushIndex(repository, "latest", {manifest}, std::string(media_types::ociIndex));
  return crafting.host + "/" + repository + ":latest";
}

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 64 MiB of short strings: as JSON values they would take several times that.
std::string paddingOf64MiB() {
  const std::string item = '"' + std::string(1022, 'x') + "\",";
  std::string raw = "[";
  raw.reserve(64 * 1024 * 1024 + 2);
  while (raw.size() + item.size() < 64 * 1024 * 1024) raw += item;
  raw.back() = ']';
  return raw;
}

// An index whose entry of another platform names a 128 MiB blob the store
// already holds as another image's layer, beside the busybox image.
std::string pushIndexNamingAHugeBlob(Crafting& crafting) {
  const auto huge = [&] {
    const LayerBlob layer{std::string(128 * 1024 * 1024, '\0'), "application/vnd.oci.image.layer.v1.tar+gzip"};
    crafting.uploader.pushImage("huge-layer", "latest", {layer}, Platform::host(), oci());
    return Descriptor{oci(), Sha256::of(layer.bytes), static_cast<std::int64_t>(layer.bytes.size()),
                      testing::otherPlatform()};
  }();
  crafting.store.pull(crafting.host + "/huge-layer:latest", std::nullopt, true);
  // A registry of the project's kind refuses an index naming a manifest it
  // does not hold; a compromised one would not, so the blob is linked as a
  // manifest of the repository in its storage.
  const auto revision = crafting.storage / "docker/registry/v2/repositories/huge-entry/_manifests/revisions/sha256" /
                        huge.digest.substr(7);
  fs::create_directories(revision);
  std::ofstream(revision / "link") << huge.digest;
  auto box = crafting.uploader.pushImageWithConfig("huge-entry", "", boxConfig().dump(), boxLayers(), oci());
  box.platform = Platform::host();
  crafting.uploader.pushIndex("huge-entry", "latest", std::vector<Descriptor>{huge, box}, std::string(media_types::ociIndex));
  return crafting.host + "/huge-entry:latest";
}

// Uncompressed layers of `entries` each, with a config naming their diff ids
// as umoci checks them.
std::string pushLayers(Crafting& crafting, const std::string& repository,
                       const std::vector<std::vector<testing::TarEntry>>& layers) {
  std::vector<LayerBlob> blobs;
  auto diffIds = Json::array();
  for (const auto& entries : layers) {
    blobs.push_back({testing::writeTar(entries, testing::TarCompression::none), "application/vnd.oci.image.layer.v1.tar"});
    diffIds.push_back(Sha256::of(blobs.back().bytes));
  }
  const Json config = {{"architecture", Platform::host().architecture},
                       {"os", "linux"},
                       {"config", {{"Cmd", {"/bin/sh"}}}},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
  crafting.uploader.pushImageWithConfig(repository, "latest", config.dump(), blobs, oci());
  return crafting.host + "/" + repository + ":latest";
}

fs::path umociUnpack(const std::string& reference, const fs::path& work) {
  fs::create_directories(work);
  const auto layout = (work / "layout").string();
  testing::runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--src-tls-verify=false",
                       "docker://" + reference, "oci:" + layout + ":image"});
  testing::runChecked({"umoci", "unpack", "--image", layout + ":image", (work / "bundle").string()});
  return work / "bundle" / "rootfs";
}

enum class Then { start, unpack };

struct HostileImage {
  std::string name;
  std::function<std::string(Crafting&)> push;  // answers the reference to pull
  std::string refusal;                         // part of the pull's error; empty when the image pulls
  Then then = Then::start;
  std::string unpackedEntry;                   // an entry of treeOf that the unpacked root holds
};
void PrintTo(const HostileImage& value, std::ostream* out) { *out << value.name; }

class HostileImageTest : public ContainerTest, public ::testing::WithParamInterface<HostileImage> {
 protected:
  // Starts `record`'s container until it says `word`, then deletes it.
  void startAndDelete(const ImageRecord& record, const std::string& name, const std::string& word) {
    auto booted = createFrom(record, name, {"sh", "-c", "echo " + word});
    booted.handle->create();
    booted.handle->start();
    EXPECT_TRUE(booted.out->waitFor(word));
    EXPECT_TRUE(booted.out->waitClosed());
    manager_->deleteContainer(name);
    expectNothingLeft(name);
  }
};

TEST_P(HostileImageTest, AnswersWithinItsMemoryAndTheStoreServesAHealthyImageAfter) {
  const auto& row = GetParam();
  auto& store = *busyboxImage().store;
  Crafting crafting{RegistryUploader(hostileRegistry().host()), hostileRegistry().host(), hostileRegistry().storage(),
                    store};
  const auto reference = row.push(crafting);

  const auto before = resetPeakMemory();
  std::string answer = "pulled";
  const auto unpacked = dataRoot_ / "unpacked";
  std::uint64_t partsWalked = 0;
  try {
    const auto record = store.pull(reference, std::nullopt, true);
    if (row.then == Then::start) {
      startAndDelete(record, "row", "started");
    } else {
      fs::create_directories(unpacked);
      LayerApplier applier(unpacked);
      for (const auto& layer : record.manifestFor(Platform::host()).layers) {
        const UniqueFd blob = record.openBlob(layer.digest);
        applier.apply(blob.get(), layer.digest, layer.mediaType);
      }
      partsWalked = applier.partsWalked();
    }
  } catch (const RuntimeError& error) {
    answer = error.what();
  }
  const auto grown = statusKiB("VmHWM") - before;
  // Each row's layers are a few dozen entries: however their links lead,
  // their lookups walk a few parts an entry.
  EXPECT_LE(partsWalked, kPartsWalkedBound);

  if (row.refusal.empty()) {
    EXPECT_EQ(answer, "pulled");
  } else {
    EXPECT_NE(answer.find(row.refusal), std::string::npos) << answer;
    EXPECT_THROW(store.get(reference), RuntimeError) << "a refused image was recorded";
  }
  EXPECT_LT(grown, kMemoryBoundKiB) << "the peak resident size grew by " << grown << " KiB";
  if (row.then == Then::unpack && answer == "pulled") {
    const auto tree = treeOf(unpacked);
    EXPECT_TRUE(tree.contains(row.unpackedEntry)) << ::testing::PrintToString(tree);
    EXPECT_EQ(tree, treeOf(umociUnpack(reference, dataRoot_ / "umoci")));
  }

  startAndDelete(store.pull(busyboxImage().reference, std::nullopt, true), "healthy", "healthy");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileImageTest,
    ::testing::Values(
        HostileImage{"DeepConfig",
                     [](Crafting& c) {
                       return pushBoxWithConfig(c, "deep-config", boxConfigWith("/config/Labels", nestedArrays(200000)));
                     },
                     "The image config nests deeper than 64 levels"},
        HostileImage{"DeepConfigBehindAnIndex",
                     [](Crafting& c) {
                       return pushBehindIndex(c, "deep-config-index", boxConfigWith("/config/Labels", nestedArrays(200000)));
                     },
                     "The image config nests deeper than 64 levels"},
        HostileImage{"ConfigOf64MiB",
                     [](Crafting& c) { return pushBoxWithConfig(c, "large-config", boxConfigWith("/padding", paddingOf64MiB())); },
                     "bytes, more than 4 MiB"},
        HostileImage{"IndexEntryDeclaringAManifestOf64MiB",
                     [](Crafting& c) { return pushBehindIndex(c, "large-manifest", boxConfig().dump(), 64 * 1024 * 1024); },
                     "bytes, more than 4 MiB"},
        HostileImage{"OtherPlatformEntryNamingAHugeBlob", pushIndexNamingAHugeBlob, ""},
        HostileImage{"ParentThroughALinkToAFolderNotMadeYet",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::symlink;
                       return pushLayers(c, "link-to-missing",
                                         {{symlink("optlink", "opt/real"), file("optlink/file.txt", "one\n"),
                                           symlink("abslink", "/srv/data"), file("abslink/deep/file.txt", "two\n")}});
                     },
                     "", Then::unpack, "opt/real/file.txt: one\n"},
        HostileImage{"OpaqueRootKeepsWhatItsLayerWroteThroughALink",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::folder;
                       using testing::symlink;
                       return pushLayers(c, "opaque-through-link",
                                         {{folder("real"), file("real/lower.txt", "lower\n"), symlink("link", "real"),
                                           file("keep.txt", "kept\n")},
                                          {file("link/new.txt", "new\n"), file(".wh..wh..opq", ""),
                                           file("top.txt", "top\n")}});
                     },
                     "", Then::unpack, "real/new.txt: new\n"},
        HostileImage{"OpaqueMarkersAgainAfterTheirFolderWasCleared",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::folder;
                       return pushLayers(c, "opaque-again",
                                         {{folder("real"), file("real/lower.txt", "lower\n"), folder("real/sub"),
                                           file("real/sub/lower.txt", "lower\n"), file("keep.txt", "kept\n")},
                                          {file("real/new.txt", "new\n"), file("real/.wh..wh..opq", ""),
                                           file("real/sub/added.txt", "added\n"), file("real/.wh..wh..opq", ""),
                                           file(".wh..wh..opq", ""), file("real/.wh..wh..opq", ""),
                                           file("top.txt", "top\n")}});
                     },
                     "", Then::unpack, "real/sub/added.txt: added\n"},
        HostileImage{"LinksBranchingAtEveryLevelResolvedAsTheKernelDoes",
                     [](Crafting& c) { return pushLayers(c, "branching-links", {testing::branchingLinksLayer(30)}); },
                     "", Then::unpack, "d1/F/B1/U/C1/U/f: through the branches\n"},
        HostileImage{"DotDotAfterALinkInADanglingLinkGoesUpFromWhereTheLinkLed",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::symlink;
                       return pushLayers(c, "dotdot-after-link",
                                         {{symlink("a/s", "b/c"), symlink("a/t", "s/../zz"), file("a/t/f", "f\n")}});
                     },
                     "", Then::unpack, "a/b/zz/f: f\n"},
        HostileImage{"WhiteoutsHideOnlyWhatLowerLayersHold",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::folder;
                       return pushLayers(c, "whiteouts-of-own-layer",
                                         {{file("opt/lower.txt", "lower\n"), file("opt/sub/deep.txt", "deep\n"),
                                           file("keep/lower.txt", "lower\n")},
                                          {file("etc/app.conf", "conf\n"), file("opt/app/data", "data\n"),
                                           file("etc/.wh.app.conf", ""), file("opt/app/.wh.data", ""),
                                           file(".wh.opt", ""), folder("keep"), file(".wh.keep", "")}});
                     },
                     "", Then::unpack, "etc/app.conf: conf\n"},
        // A way through a link is used again only while every name it passed
        // is as it was: here l/n, missing when l was first looked up.
        HostileImage{"AWayThroughALinkIsLeftOnceANameItPassedAsMissingIsMade",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::folder;
                       using testing::symlink;
                       return pushLayers(c, "missing-then-made",
                                         {{folder("d"), symlink("l", "d/n/.."), symlink("l/n", "/"), file("l/f", "f\n")}});
                     },
                     "", Then::unpack, "f: f\n"},
        HostileImage{"AWhiteoutThroughALinkWhoseMissingPartWasMadeSince",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::folder;
                       using testing::symlink;
                       return pushLayers(c, "whiteout-missing-then-made",
                                         {{folder("d"), file("d/g", "keep-me\n"), file("g", "remove-me\n"),
                                           symlink("l", "d/n/..")},
                                          {symlink("l/n", "/"), file("l/.wh.g", "")}});
                     },
                     "", Then::unpack, "d/g: keep-me\n"},
        // The whiteout is the first entry through l: x/.. leads back to the
        // root whether or not the lookup makes folders.
        HostileImage{"AWhiteoutThroughALinkToAMissingFolderAndDotDot",
                     [](Crafting& c) {
                       using testing::file;
                       using testing::symlink;
                       return pushLayers(c, "whiteout-through-dotdot",
                                         {{file("g", "secret\n"), symlink("l", "x/.."), file("keep", "kept\n")},
                                          {file("l/.wh.g", ""), file("l/h", "h\n")}});
                     },
                     "", Then::unpack, "h: h\n"},
        HostileImage{"AnOpaqueMarkerInAMissingFolderMakesNothing",
                     [](Crafting& c) {
                       using testing::file;
                       return pushLayers(c, "opaque-in-missing",
                                         {{file("keep", "kept\n")}, {file("x/y/.wh..wh..opq", "")}});
                     },
                     "", Then::unpack, "keep: kept\n"},
        HostileImage{"AnOpaqueMarkerBelowAFileIsIgnored",
                     [](Crafting& c) {
                       using testing::file;
                       return pushLayers(c, "opaque-below-file",
                                         {{file("f", "f\n")}, {file("f/.wh..wh..opq", ""), file("top", "top\n")}});
                     },
                     "", Then::unpack, "top: top\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::runtime
