/*
 * Both writers take the same path: create a temporary file beside the target, set its mode, write
 * and sync it, rename it over the target, then sync the folder. A TemporaryFile guard unlinks the
 * file whenever an exception leaves before the rename. One writer works by path, the other
 * relative to an open folder descriptor. The removal functions recognise leftovers by the name
 * shape that both writers share, for the case where a process died before its guard could run.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/errno_error.h"
#include "platform/unique_fd.h"

namespace mirn {

namespace {

// mkostemp replaces these with letters and digits.
constexpr std::string_view kUniqueSuffix = "XXXXXX";

// ".<file name>.tmp-": what every temporary file of `path` starts with.
std::string temporaryPrefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

// The length check leaves exactly six characters after the prefix: for the target "a.txt",
// ".a.txt.tmp-x7Kp2Q" matches and ".a.txt.tmp-x7Kp2" does not.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kUniqueSuffix.size() || !name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // isalnum is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast.
  return std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary file (`path` in `folderFd`) unless the rename has
// consumed it.
class TemporaryFile {
 public:
  TemporaryFile(int folderFd, std::string path) : folderFd_(folderFd), path_(std::move(path)) {}
  ~TemporaryFile() {
    // The result is ignored, since a destructor running while an exception unwinds has nowhere to
    // report it.
    if (!path_.empty()) ::unlinkat(folderFd_, path_.c_str(), 0);
  }
  // A copy would unlink the name a second time, even after the other object was committed.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void committed() { path_.clear(); }

 private:
  int folderFd_;
  std::string path_;
};

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal arrived before any byte was taken, so the same bytes are offered again.
      if (errno == EINTR) continue;
      throwErrno("write " + path);
    }
    // write may take fewer bytes than asked: when 60 of 100 are taken, the next turn offers the
    // last 40.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes, syncs and closes the temporary file.
void fill(UniqueFd fd, std::string_view bytes, const std::string& path) {
  writeAll(fd.get(), bytes, path);
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) throwErrno("fsync " + path);
  // Closed by hand so that a failure is reported; release comes first so that the destructor does
  // not close the same number again.
  if (::close(fd.release()) != 0) throwErrno("close " + path);
}

// Six random letters or digits, as mkostemp draws them: the shape
// removeAbandonedTemporaryFiles knows.
std::string randomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // Six characters out of 62 give about 5.7e10 suffixes, more than one 32-bit draw can reach, so
  // two draws are joined.
  std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  std::string suffix;
  // sizeof counts the closing NUL, so the divisor is 62. Each turn takes one base-62 digit, lowest
  // first: a value of 63 gives "BBAAAA".
  for (std::size_t index = 0; index < kUniqueSuffix.size(); ++index, value /= sizeof kLetters - 1) {
    suffix += kLetters[value % (sizeof kLetters - 1)];
  }
  return suffix;
}

// A bare file name has an empty parent, which open would refuse; "." names the current folder
// instead.
std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = folderOf(path);
  std::string pattern = (folder / (temporaryPrefix(path) + std::string(kUniqueSuffix))).string();
  // mkostemp writes the chosen letters into its argument, so it needs a mutable buffer with a
  // closing NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throwErrno("create temporary file for " + path.string());
  TemporaryFile temporary(AT_FDCWD, name.data());

  // mkostemp creates the file with mode 0600, and fchmod sets the wanted bits without the umask
  // taking any away.
  if (::fchmod(fd.get(), mode) != 0) throwErrno("chmod " + temporary.path());
  fill(std::move(fd), bytes, temporary.path());
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) throwErrno("rename over " + path.string());
  temporary.committed();

  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename changes the folder, and that change is durable only once the folder itself is
  // synced.
  if (!directory || ::fsync(directory.get()) != 0) throwErrno("fsync folder of " + path.string());
}

void replaceFileInFolder(int folderFd, const std::string& name, std::string_view bytes, mode_t mode) {
  // Someone else may have taken a name first: O_EXCL refuses it, and the next
  // name is drawn.
  constexpr int kAttempts = 16;
  UniqueFd fd;
  std::string temporaryName;
  for (int attempt = 0; !fd && attempt < kAttempts; ++attempt) {
    temporaryName = "." + name + ".tmp-" + randomSuffix();
    fd = UniqueFd(
        ::openat(folderFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a taken name is worth another draw; other errors would most likely repeat with the next
    // name.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) throwErrno("create temporary file for " + name);
  TemporaryFile temporary(folderFd, temporaryName);

  struct stat old{};
  // Looks at the entry itself, so a link does not pass on the owner and mode of the file it points
  // to.
  if (::fstatat(folderFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) throwErrno("chown " + temporaryName);
    // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    mode = old.st_mode & 0777;
  }
  if (::fchmod(fd.get(), mode) != 0) throwErrno("chmod " + temporaryName);
  fill(std::move(fd), bytes, temporaryName);
  if (::renameat(folderFd, temporaryName.c_str(), folderFd, name.c_str()) != 0) throwErrno("rename over " + name);
  temporary.committed();
  if (::fsync(folderFd) != 0) throwErrno("fsync folder of " + name);
}

std::size_t removeAbandonedTemporaryFiles(const std::filesystem::path& path) {
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return 0;
  return removeAbandonedTemporaryFilesIn(folder.get(), path.filename().string());
}

std::size_t removeAbandonedTemporaryFilesIn(int folderFd, const std::string& name) {
  // Opening "." anew gives a separate read position and a descriptor that closedir may close,
  // leaving the caller's folderFd as it was.
  UniqueFd folder(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 0;
  // If fdopendir fails, `folder` still owns the descriptor and closes it on return.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(folder.get()), ::closedir);
  if (!listing) return 0;
  // The listing owns its descriptor from here on.
  const int listedFd = folder.release();
  const std::string prefix = temporaryPrefix(name);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    struct stat info {};
    if (::fstatat(listedFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    // A file that cannot be removed is not counted, and the loop goes on with the rest.
    if (::unlinkat(listedFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace mirn
