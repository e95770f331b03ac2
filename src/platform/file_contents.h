// Reading a whole file.
#pragma once

#include <filesystem>
#include <string>

namespace mirn {

// The file's bytes. Throws std::filesystem::filesystem_error with the
// system's error (for example "No such file or directory") and the path.
std::string readFileContents(const std::filesystem::path& path);

}  // namespace mirn
