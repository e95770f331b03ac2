#include "engine/container_service/rootfs_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errno_error.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

namespace fs = std::filesystem;

// Removes the partial file unless the copy reached its final name.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const fs::path& path() const { return path_; }
  void published() { path_.clear(); }

 private:
  fs::path path_;
};

bool somethingAtOrThrow(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("Cannot look at the root filesystem", path, error);
  }
  return fs::exists(status);
}

[[noreturn]] void endedEarly(const fs::path& snapshot) {
  throw std::system_error(std::make_error_code(std::errc::io_error),
                          "Snapshot " + snapshot.string() + " ended while it was being copied");
}

// Copies [offset, offset + length) with plain reads and writes, for file
// systems between which the kernel cannot copy.
void copyByReading(int in, int out, off_t offset, off_t length, const fs::path& snapshot, const fs::path& partial) {
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    const ssize_t got = ::pread(in, buffer.data(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read " + snapshot.string());
    }
    if (got == 0) endedEarly(snapshot);
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), offset + done);
      if (written < 0) {
        if (errno == EINTR) continue;
        throwErrno("Cannot write " + partial.string());
      }
      done += written;
    }
    offset += got;
    length -= got;
  }
}

void copyExtent(int in, int out, off_t offset, off_t length, const fs::path& snapshot, const fs::path& partial) {
  off_t inAt = offset;
  off_t outAt = offset;
  while (length > 0) {
    const ssize_t copied = ::copy_file_range(in, &inAt, out, &outAt, static_cast<std::size_t>(length), 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        copyByReading(in, out, inAt, length, snapshot, partial);
        return;
      }
      throwErrno("Cannot copy " + snapshot.string() + " to " + partial.string());
    }
    if (copied == 0) endedEarly(snapshot);
    length -= copied;
  }
}

void syncFolder(const fs::path& folder) {
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || ::fsync(directory.get()) != 0) throwErrno("Cannot sync " + folder.string());
}

}  // namespace

bool copyRootFilesystem(const fs::path& snapshot, const fs::path& destination, const RootfsCopyProgress& afterExtent) {
  if (somethingAtOrThrow(destination)) return false;

  const UniqueFd in(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throwErrno("Cannot open " + snapshot.string());
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) throwErrno("Cannot read the size of " + snapshot.string());

  PartialFile partial(fs::path(destination) += ".partial");
  UniqueFd out = openRegularFileForWriting(partial.path(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!out) throwErrno("Cannot create " + partial.path().string());
  if (::ftruncate(out.get(), source.st_size) != 0) throwErrno("Cannot size " + partial.path().string());

  std::uint64_t copied = 0;
  for (off_t at = 0; at < source.st_size;) {
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      throwErrno("Cannot find the data of " + snapshot.string());
    }
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) throwErrno("Cannot find the holes of " + snapshot.string());
    copyExtent(in.get(), out.get(), data, hole - data, snapshot, partial.path());
    copied += static_cast<std::uint64_t>(hole - data);
    if (afterExtent) afterExtent(copied);
    at = hole;
  }

  if (::fsync(out.get()) != 0) throwErrno("Cannot sync " + partial.path().string());
  if (::close(out.release()) != 0) throwErrno("Cannot close " + partial.path().string());
  if (::rename(partial.path().c_str(), destination.c_str()) != 0) {
    throwErrno("Cannot move " + partial.path().string() + " to " + destination.string());
  }
  partial.published();
  syncFolder(destination.has_parent_path() ? destination.parent_path() : fs::path("."));
  return true;
}

}  // namespace mirn
