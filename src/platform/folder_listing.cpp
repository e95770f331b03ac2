/*
 * Lists folders in two ways: by path, skipping dot names and answering nothing on failure, or
 * through an open descriptor, throwing when the folder can't be opened. Neither sorts its result.
 */
#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "platform/errno_error.h"

namespace mirn {

std::optional<std::vector<std::filesystem::path>> visibleEntries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<std::filesystem::path> visible;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (!path.filename().string().starts_with('.')) visible.push_back(path);
  }
  // A failed increment turns the iterator into the end one and so leaves the loop; this check
  // keeps a partial list from passing as complete.
  if (error) return std::nullopt;
  return visible;
}

std::vector<std::string> namesIn(int folderFd, const std::string& path) {
  // Opening "." gives the listing its own descriptor and read position, so `closedir` leaves the
  // caller's `folderFd` open.
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) throwErrno("Cannot open " + path);
  DIR* raw = ::fdopendir(listFd);
  if (raw == nullptr) {
    ::close(listFd);
    throwErrno("Cannot list " + path);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(raw, ::closedir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace mirn
