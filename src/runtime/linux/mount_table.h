// The mount table of a process as /proc/<pid>/mountinfo lists it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirn::runtime {

struct MountInfoEntry {
  std::string root;        // the folder of the filesystem that is mounted
  std::string mountPoint;  // with the kernel's octal escapes decoded
  std::string fsType;
  std::string source;
  std::string superOptions;
};

std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// Reads a whole file; an empty string when it cannot be read.
std::string readTextFile(const std::string& path);

}  // namespace mirn::runtime
