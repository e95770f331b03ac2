// Data roots laid out by tests: folders and files by relative path.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/file_contents.h"

namespace mirn::testing {

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Every entry under `root` as a relative path, folders ending in "/".
inline std::set<std::string> layoutOf(const std::filesystem::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    entries.insert(entry.is_directory() ? relative + "/" : relative);
  }
  return entries;
}

}  // namespace mirn::testing
