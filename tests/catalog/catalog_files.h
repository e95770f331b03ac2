// Writing small catalogs for the cases the shipped fixture cannot show.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace mirn::testing {

// Writes each file (path relative to `root` -> content), making folders.
inline void writeFiles(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [relative, content] : files) {
    const std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
}

inline constexpr const char* kMinimalManifest = "id: app\nname: App\ndescription: An app\nicon: icon.png\n";
inline constexpr const char* kMinimalCompose = "services:\n  web:\n    image: busybox:1.35\n";

}  // namespace mirn::testing
