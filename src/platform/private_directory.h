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

// Whether `folder` may hold the sockets of a program of user `uid`: a folder
// of `uid` that neither group nor others may write, so no one else can make,
// rename or replace anything in it. A link is followed.
bool isPrivateSocketFolder(const std::filesystem::path& folder, uid_t uid);

// Where a program of user `uid` keeps its socket folders: the first of
// `temporaryFolder` and $XDG_RUNTIME_DIR (when it is an absolute path) that
// isPrivateSocketFolder. In any other folder (a shared /tmp, another user's
// TMPDIR or runtime folder kept through `sudo -E`, a missing one) another
// user could make the program's folder first, or rename it away and put one
// of their own in its place. When neither passes, root's is /run, and any
// other user's program gets SocketDirectoryError::notPrivate, naming the
// runtime folder when it was given, else `temporaryFolder`.
std::filesystem::path privateSocketBase(const std::filesystem::path& temporaryFolder, uid_t uid);

}  // namespace mirn
