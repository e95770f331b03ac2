/*
 * Walks the snapshot's data extents with lseek and copies each, inside the kernel where possible
 * and through a buffer otherwise, into a partial file. PartialFile unlinks that file on every exit
 * until published() clears its name. The closing order matters: sync the data, close, rename, then
 * sync the folder.
 */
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
#include "platform/unique_fd.h"

namespace mirn {

namespace {

namespace fs = std::filesystem;

// Removes the partial file unless the copy reached its final name.
class PartialFile {
 public:
  // Keeps a reference to the folder, which must outlive this object because the destructor unlinks
  // through its descriptor.
  PartialFile(const OwnFolder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~PartialFile() {
    if (!name_.empty()) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::string& name() const { return name_; }
  fs::path path() const { return folder_.pathOf(name_); }
  void published() { name_.clear(); }

 private:
  const OwnFolder& folder_;
  std::string name_;
};

[[noreturn]] void endedEarly(const fs::path& snapshot) {
  throw std::system_error(std::make_error_code(std::errc::io_error),
                          "Snapshot " + snapshot.string() + " ended while it was being copied");
}

// Copies [offset, offset + length) with plain reads and writes, for file
// systems between which the kernel cannot copy.
void copyByReading(int in, int out, off_t offset, off_t length, const fs::path& snapshot, const fs::path& partial) {
  // With full reads, an extent of 2.5 MiB takes three rounds: 1 MiB, 1 MiB and 0.5 MiB.
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    const ssize_t got = ::pread(in, buffer.data(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read " + snapshot.string());
    }
    if (got == 0) endedEarly(snapshot);
    // pwrite may take fewer bytes than offered, so the rest is offered again at the matching
    // offset.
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
  // The kernel advances both cursors. If 4096 of 8192 bytes from offset 0 are copied before a
  // fallback, reading resumes at inAt 4096 with length 4096.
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
    // Zero bytes with length still left means the file shrank; without this check the loop would
    // never end.
    if (copied == 0) endedEarly(snapshot);
    length -= copied;
  }
}

}  // namespace

bool copyRootFilesystem(const UniqueFd& in, const fs::path& snapshot, const OwnFolder& folder, const std::string& name,
                        const RootfsCopyProgress& afterExtent) {
  if (folder.status(name)) return false;

  struct stat source {};
  if (::fstat(in.get(), &source) != 0) throwErrno("Cannot read the size of " + snapshot.string());

  PartialFile partial(folder, name + ".partial");
  UniqueFd out = folder.openFile(partial.name(), O_WRONLY | O_CREAT | O_TRUNC);
  // Gives the file its full size first, so a hole at the end exists without being written.
  if (::ftruncate(out.get(), source.st_size) != 0) throwErrno("Cannot size " + partial.path().string());

  std::uint64_t copied = 0;
  for (off_t at = 0; at < source.st_size;) {
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      throwErrno("Cannot find the data of " + snapshot.string());
    }
    // The end of the file counts as a hole, so data reaching the end still yields an extent.
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) throwErrno("Cannot find the holes of " + snapshot.string());
    copyExtent(in.get(), out.get(), data, hole - data, snapshot, partial.path());
    copied += static_cast<std::uint64_t>(hole - data);
    if (afterExtent) afterExtent(copied);
    at = hole;
  }

  if (::fsync(out.get()) != 0) throwErrno("Cannot sync " + partial.path().string());
  // release() gives up ownership first, so the descriptor is not closed a second time when out is
  // destroyed.
  if (::close(out.release()) != 0) throwErrno("Cannot close " + partial.path().string());
  folder.rename(partial.name(), name);
  partial.published();
  // Makes the rename itself durable. A failure here throws, but the complete copy keeps its final
  // name.
  if (::fsync(folder.fd()) != 0) throwErrno("Cannot sync " + folder.path().string());
  return true;
}

}  // namespace mirn
