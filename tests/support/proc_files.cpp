/*
 * Reads /proc for other processes and turns the failures that mean a process has ended into an
 * empty result. Opening and reading each sort their own errors through the same test, so a process
 * may end at either step; the path-only read chains the two, and the status lookup parses what
 * that returns. Errors of another kind are thrown on.
 */
#include "proc_files.h"

#include <limits>
#include <sstream>
#include <system_error>

#include "platform/file_contents.h"

namespace mirn::testing {

namespace {

namespace fs = std::filesystem;

// A file of /proc is gone when its process is: the folder goes at once, and a
// file opened before then fails its read with ESRCH.
bool isGone(const FileReadError& error) {
  return error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::no_such_process;
}

}  // namespace

std::vector<pid_t> processIds() {
  std::vector<pid_t> ids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    // Entries whose names are not all digits, such as "self" or "meminfo", are skipped before the
    // conversion to a number.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
  }
  return ids;
}

UniqueFd openProcFile(const fs::path& path) {
  try {
    return openRegularFileForReading(path);
  } catch (const FileReadError& error) {
    if (isGone(error)) return UniqueFd();
    throw;
  }
}

std::optional<std::string> procFileText(const UniqueFd& file, const fs::path& path) {
  if (!file) return std::nullopt;
  try {
    return readOpenFileUpTo(file.get(), path, std::numeric_limits<std::size_t>::max());
  } catch (const FileReadError& error) {
    if (isGone(error)) return std::nullopt;
    throw;
  }
}

std::optional<std::string> procFileText(const fs::path& path) { return procFileText(openProcFile(path), path); }

std::optional<std::string> statusField(pid_t pid, const std::string& name) {
  const std::optional<std::string> status = procFileText("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    // The search starts behind the colon: for "Pid:\t42" it starts at index 4 and finds the value
    // at 5. A line with only blanks there gives an empty string, not none.
    const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return std::nullopt;
}

}  // namespace mirn::testing
