// Reading a whole file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mirn {

// The file's bytes. Throws std::filesystem::filesystem_error with the
// system's error (for example "No such file or directory") and the path.
std::string readFileContents(const std::filesystem::path& path);

// The file's bytes when it holds at most `limit` of them, else nothing; a
// larger file is never read past its first `limit` + 1 bytes. Fails as
// readFileContents does.
std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit);

// As readFileUpTo, for a file already open as `descriptor`; `path` only
// names it in errors.
std::optional<std::string> readOpenFileUpTo(int descriptor, const std::filesystem::path& path, std::size_t limit);

}  // namespace mirn
