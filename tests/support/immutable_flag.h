// The immutable flag of a file (chattr +i): not even root may remove the
// file while it is set, as with a file a user or a tool locked. Needs root
// and a file system that keeps the flag (ext4 does, tmpfs does not).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace mirn::testing {

// Sets or clears the flag of the file or folder at `path`; whether it could.
inline bool setImmutable(const std::filesystem::path& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The flag set on a file or folder while the value lives, and cleared at
// its end at the latest.
class ImmutableFlag {
 public:
  explicit ImmutableFlag(std::filesystem::path path) : path_(std::move(path)), set_(setImmutable(path_, true)) {}
  ~ImmutableFlag() { clear(); }
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;

  // Whether the flag could be set.
  bool set() const { return set_; }
  void clear() {
    if (set_) set_ = !setImmutable(path_, false);
  }

 private:
  std::filesystem::path path_;
  bool set_;
};

}  // namespace mirn::testing
