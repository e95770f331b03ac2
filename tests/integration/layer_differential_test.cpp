// Random small stacks of layers (folders, files, symbolic links with
// relative, absolute and ".." texts, hard links, whiteouts, opaque markers,
// and entries replacing what lies at their names), applied three ways: with
// each lookup of a layer starting from where the one before led, with each
// looked up afresh from the root, and by `umoci unpack`. All three make the
// same tree, or all three fail.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "platform/uuid.h"
#include "registry/tar_writer.h"
#include "registry/unpacked_trees.h"
#include "runtime/errors.h"
#include "runtime/linux/layer_applier.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// Every stack is applied both ways; every thirtieth also goes to umoci,
// which takes far longer.
constexpr int kStacks = 3000;
constexpr int kStacksPerUmociUnpack = 30;

// Names of folders, links or nothing, and names of files or links. Links'
// texts and entries' parents use folder names only: no lookup meets a file
// before "..", where the kernel (ENOTDIR) and umoci (which drops both) part
// ways.
const std::vector<std::string> kFolderNames{"a", "b"};
const std::vector<std::string> kFileNames{"f", "g"};

class StackMaker {
 public:
  explicit StackMaker(unsigned seed) : random_(seed) {}

  std::vector<std::vector<TarEntry>> stack() {
    files_.clear();
    parents_.clear();
    std::vector<std::vector<TarEntry>> layers(below(3) + 1);
    for (auto& layer : layers) {
      for (int count = below(11) + 2; count > 0; --count) layer.push_back(entry());
    }
    return layers;
  }

 private:
  int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }
  const std::string& pick(const std::vector<std::string>& names) { return names[below(static_cast<int>(names.size()))]; }
  std::string anyName() { return below(2) == 0 ? pick(kFolderNames) : pick(kFileNames); }

  // Up to two folder names, each followed by "/"; as often as not those of
  // the entry before, as archives list a folder's entries together.
  std::string parents() {
    if (below(2) == 0) return parents_;
    parents_.clear();
    for (int part = below(3); part > 0; --part) parents_ += pick(kFolderNames) + "/";
    return parents_;
  }

  // Relative or absolute, of folder names, "." and "..", often a name and
  // ".." after it: a way that passes a name which may not be there.
  std::string linkText() {
    static const std::vector<std::string> parts{"a", "b", "..", "."};
    std::string text = below(4) == 0 ? "/" : "";
    if (below(3) == 0) return text + pick(kFolderNames) + "/" + pick(kFolderNames) + "/..";
    for (int part = below(3) + 1; part > 0; --part) text += pick(parts) + (part > 1 ? "/" : "");
    return text;
  }

  TarEntry entry() {
    switch (below(7)) {
      case 0:
        return testing::folder(parents() + pick(kFolderNames));
      case 1:
        return file();
      case 2:
      case 3:
        return testing::symlink(parents() + anyName(), linkText());
      case 4: {
        // To a file the stack wrote, which may lie elsewhere by now.
        if (files_.empty()) return file();
        TarEntry link{parents() + pick(kFileNames), TarEntry::Kind::hardlink};
        link.linkTarget = pick(files_);
        if (link.path == link.linkTarget) return file();
        return link;
      }
      case 5:
        return testing::file(parents() + ".wh." + anyName(), "");
      default:
        return testing::file(parents() + ".wh..wh..opq", "");
    }
  }

  TarEntry file() {
    files_.push_back(parents() + pick(kFileNames));
    return testing::file(files_.back(), "content " + std::to_string(below(100)) + "\n");
  }

  std::mt19937 random_;
  std::string parents_;
  // The paths of the stack's files so far, for hard links' targets.
  std::vector<std::string> files_;
};

std::string describe(const std::vector<std::vector<TarEntry>>& stack) {
  std::ostringstream text;
  for (std::size_t layer = 0; layer < stack.size(); ++layer) {
    text << "layer " << layer + 1 << ":";
    for (const auto& entry : stack[layer]) {
      text << " " << entry.path;
      if (entry.kind == TarEntry::Kind::folder) text << "/";
      if (entry.kind == TarEntry::Kind::symlink) text << " -> " << entry.linkTarget;
      if (entry.kind == TarEntry::Kind::hardlink) text << " => " << entry.linkTarget;
      text << ";";
    }
    text << "\n";
  }
  return text.str();
}

// The tree the layers made, or nothing when they failed.
using Outcome = std::optional<std::set<std::string>>;

std::string describe(const Outcome& outcome) {
  return outcome ? ::testing::PrintToString(*outcome) : std::string("(failed)");
}

Outcome applied(const std::vector<fs::path>& layers, const fs::path& root, LayerApplier::Lookups lookups) {
  fs::create_directories(root);
  LayerApplier applier(root, lookups);
  try {
    for (const auto& layer : layers) applier.apply(layer, "application/vnd.oci.image.layer.v1.tar");
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  return testing::treeOf(root);
}

TEST(LayerDifferentialTest, RandomStacksLandAsUmociPutsThemWhateverTheLookupsStartFrom) {
  StackMaker maker(20261215);
  // In memory: thousands of small trees are made and removed.
  const auto work = fs::path("/dev/shm") / ("mirn-differential-" + Uuid::random().text());
  fs::create_directory(work);
  int differing = 0;
  for (int round = 0; round < kStacks && differing < 5; ++round) {
    const auto stack = maker.stack();
    std::vector<std::string> layers;
    for (const auto& entries : stack) layers.push_back(testing::writeTar(entries, testing::TarCompression::none));
    const auto folder = work / std::to_string(round);
    fs::create_directory(folder);
    std::vector<fs::path> files;
    for (const auto& layer : layers) {
      files.push_back(folder / ("layer-" + std::to_string(files.size()) + ".tar"));
      std::ofstream(files.back(), std::ios::binary) << layer;
    }
    const auto reused = applied(files, folder / "reused", LayerApplier::Lookups::reuse);
    const auto fresh = applied(files, folder / "fresh", LayerApplier::Lookups::freshEach);
    std::optional<Outcome> umoci;
    if (round % kStacksPerUmociUnpack == 0) {
      const auto umociRoot = testing::umociUnpackLayers(layers, folder / "umoci");
      umoci = umociRoot ? Outcome(testing::treeOf(*umociRoot)) : std::nullopt;
    }
    if (reused != fresh || (umoci && reused != *umoci)) {
      ++differing;
      ADD_FAILURE() << "round " << round << "\n"
                    << describe(stack) << "reused: " << describe(reused) << "\nfresh:  " << describe(fresh)
                    << "\numoci:  " << (umoci ? describe(*umoci) : std::string("(not unpacked)"));
    }
    fs::remove_all(folder);
  }
  fs::remove_all(work);
}

}  // namespace
}  // namespace mirn::runtime
