// Layer archives written with libarchive, entry by entry, so that tests can
// make layers that image tools refuse or normalise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirn::testing {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink, characterDevice, fifo };

  std::string path;
  Kind kind = Kind::file;
  std::string content;     // of a file
  std::string linkTarget;  // of a symbolic or hard link
  unsigned mode = 0644;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  unsigned deviceMajor = 0;
  unsigned deviceMinor = 0;
  std::map<std::string, std::string> xattrs;
};

enum class TarCompression { none, gzip, zstd };

std::string writeTar(const std::vector<TarEntry>& entries, TarCompression compression);

TarEntry file(std::string path, std::string content, unsigned mode = 0644);
TarEntry folder(std::string path, unsigned mode = 0755);
TarEntry symlink(std::string path, std::string target);

}  // namespace mirn::testing
