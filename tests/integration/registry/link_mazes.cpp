/*
 * Builds entry lists, to be packed by writeTar, in which folders and links come before the files
 * whose paths run through them.
 */
#include "registry/link_mazes.h"

namespace mirn::testing {

std::vector<TarEntry> branchingLinksLayer(int levels) {
  std::vector<TarEntry> entries{folder("d1"), folder("d1/d2"), symlink("P", "/d1/d2"), folder("F"),
                                symlink("F/U", "/F")};
  // Runs up to and including `levels`: for 2, B0 and C0 lead to level 1, B1 and C1 to level 2, and
  // B2 and C2 to /F.
  for (int k = 0; k <= levels; ++k) {
    const auto next = std::to_string(k + 1);
    const auto target = k < levels ? "/P/../F/B" + next + "/U/C" + next + "/U" : std::string("/F");
    entries.push_back(symlink("F/B" + std::to_string(k), target));
    entries.push_back(symlink("F/C" + std::to_string(k), target));
  }
  entries.push_back(file("F/B0/f", "through the branches\n"));
  return entries;
}

namespace {

std::string deepFolder(int depth) {
  std::string path;
  for (int level = 0; level < depth; ++level) path += level == 0 ? "d" : "/d";
  return path;
}

}  // namespace

std::vector<TarEntry> deepLinkChainLayer(int depth, int links) {
  std::vector<TarEntry> entries;
  std::string path;
  for (int level = 0; level < depth; ++level) {
    path += level == 0 ? "d" : "/d";
    entries.push_back(folder(path));
  }
  for (int link = 1; link <= links; ++link) {
    // With depth 1 and 2 links, l1 names /d/l2 and l2 names /d/l3, which no entry makes, so the
    // file lands at d/l3/f. deepLinkChainFile must build the same path.
    entries.push_back(symlink(path + "/l" + std::to_string(link), "/" + path + "/l" + std::to_string(link + 1)));
  }
  entries.push_back(file(path + "/l1/f", "at the end of the chain\n"));
  return entries;
}

std::vector<TarEntry> longLinkChainLayer(int entries) {
  std::vector<TarEntry> layer{folder("a")};
  std::string detour;
  // 800 turns of 5 characters make 4000, which with the link's name stays below Linux's 4096-byte
  // path limit. Forty links are the most it follows in one lookup.
  for (int turn = 0; turn < 800; ++turn) detour += "a/../";
  for (int link = 0; link < 40; ++link) {
    layer.push_back(symlink("L" + std::to_string(link), detour + (link < 39 ? "L" + std::to_string(link + 1) : "a")));
  }
  for (int entry = 0; entry < entries; ++entry) layer.push_back(file("L0/.wh.none" + std::to_string(entry), ""));
  return layer;
}

std::string deepLinkChainFile(int depth, int links) {
  return deepFolder(depth) + "/l" + std::to_string(links + 1) + "/f";
}

}  // namespace mirn::testing
