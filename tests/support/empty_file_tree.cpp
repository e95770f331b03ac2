/*
 * Builds test trees through open folder descriptors, naming each new entry relative to its parent.
 * One function makes a wide tree of empty files, the other a chain that goes as deep as asked.
 * Both throw std::system_error with errno when a step fails, and leave what was made so far in
 * place.
 */
#include "empty_file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn::testing {

void makeEmptyFileTree(const std::filesystem::path& top, int folders, int filesEach) {
  // With folders = 2 and filesEach = 3 this gives d0 and d1, each holding f0, f1 and f2.
  for (int folder = 0; folder < folders; ++folder) {
    const std::filesystem::path path = top / ("d" + std::to_string(folder));
    std::filesystem::create_directories(path);
    // Each file made relative to its open folder: no path lookup per file.
    const UniqueFd parent(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    for (int file = 0; file < filesEach; ++file) {
      const std::string name = "f" + std::to_string(file);
      // An existing folder is accepted above, but O_EXCL makes an existing file fail with EEXIST,
      // so a second run over the same tree throws.
      const int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot make " + (path / name).string());
      ::close(fd);
    }
  }
}

void makeFolderChain(const std::filesystem::path& top, int depth, const std::string& name) {
  std::filesystem::create_directories(top);
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; folder && level < depth; ++level) {
    if (::mkdirat(folder.get(), name.c_str(), 0755) != 0) folder.reset();
    // The child is opened through its parent's descriptor before the assignment replaces that
    // descriptor. A failed step leaves `folder` empty, which ends the loop and leads to the throw
    // below.
    if (folder) folder = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot make a chain below " + top.string());
}

}  // namespace mirn::testing
