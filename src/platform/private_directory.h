// Folders that hold sockets only their user may reach. In a shared folder
// such as /tmp another user could make the folder first and then see, or
// swap, the sockets in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>

namespace mirn {

class SocketDirectoryError : public std::runtime_error {
 public:
  // "Socket directory <path> is not private"
  static SocketDirectoryError notPrivate(const std::filesystem::path& path);

 private:
  using std::runtime_error::runtime_error;
};

// Creates `directory` (and missing parents) with mode 0700 when it is
// missing, then checks what is there: a folder, not a link, owned by this
// process's user and closed to group and others. An existing folder's mode
// is never changed. Throws std::filesystem::filesystem_error when creating
// fails and SocketDirectoryError when the folder is not private.
void makePrivateDirectory(const std::filesystem::path& directory);

// Where a program of user `uid` keeps its socket folders: `temporaryFolder`
// when it is a folder of `uid` that neither group nor others may write, or
// is missing. Otherwise another user could make the program's folder there
// first, or rename it away and put one of their own in its place (a shared
// /tmp, or another user's TMPDIR kept through `sudo -E`): then the user's
// private runtime folder, $XDG_RUNTIME_DIR when it is an absolute path, else
// /run for root. A user without either keeps `temporaryFolder`, and the
// check of makePrivateDirectory still refuses a folder another user made.
std::filesystem::path privateSocketBase(const std::filesystem::path& temporaryFolder, uid_t uid);

}  // namespace mirn
