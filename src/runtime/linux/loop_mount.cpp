#include "runtime/linux/loop_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw RuntimeError(RuntimeErrorCode::internal, what + ": " + std::strerror(error));
}

struct AttachedDevice {
  UniqueFd fd;
  std::string path;
};

AttachedDevice attach(const std::string& imageFile) {
  const UniqueFd backing = openRegularFileForWriting(imageFile, O_RDWR);
  if (!backing.valid()) fail("cannot open " + imageFile, errno);
  const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) fail("cannot open /dev/loop-control", errno);
  // Another process may take the free device between the two calls.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) fail("cannot find a free loop device", errno);
    std::string path = "/dev/loop" + std::to_string(number);
    UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!device.valid()) {
      if (errno == ENOENT || errno == EBUSY) continue;
      fail("cannot open " + path, errno);
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imageFile.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) return AttachedDevice{std::move(device), path};
    if (errno != EBUSY) fail("cannot attach " + imageFile + " to " + path, errno);
  }
  fail("cannot attach " + imageFile + " to a loop device", EBUSY);
}

}  // namespace

LoopMount::LoopMount(const std::string& imageFile, const std::string& mountPoint, const std::string& fsType,
                     const std::string& options)
    : mountPoint_(mountPoint) {
  AttachedDevice attached = attach(imageFile);
  // nodev: a device node the image or the container put there opens nothing
  // on the host (the container's /dev is a mount of its own). Setuid files
  // and programs stay as they are: they are the container's own.
  if (::mount(attached.path.c_str(), mountPoint.c_str(), fsType.c_str(), MS_NODEV, options.c_str()) != 0) {
    const int error = errno;
    // Autoclear acts only at an unmount: a device never mounted is cleared here.
    ::ioctl(attached.fd.get(), LOOP_CLR_FD, 0);
    fail("cannot mount " + imageFile + " on " + mountPoint, error);
  }
  device_ = attached.path;
  mounted_ = true;
}

LoopMount::LoopMount(LoopMount&& other) noexcept
    : mountPoint_(std::move(other.mountPoint_)),
      device_(std::move(other.device_)),
      mounted_(std::exchange(other.mounted_, false)) {}

LoopMount::~LoopMount() {
  if (!mounted_) return;
  if (::umount2(mountPoint_.c_str(), 0) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

void LoopMount::unmount() {
  if (!mounted_) return;
  if (::umount2(mountPoint_.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) {
    fail("cannot unmount " + mountPoint_, errno);
  }
  mounted_ = false;
}

std::vector<AttachedLoopDevice> attachedLoopDevices() {
  std::vector<AttachedLoopDevice> devices;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop")) continue;
    std::string backing = readTextFile(entry.path() / "loop" / "backing_file");
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (!backing.empty()) devices.push_back(AttachedLoopDevice{"/dev/" + name, backing});
  }
  return devices;
}

void detachLoopDevice(const std::string& device) {
  const UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid() || ::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) fail("cannot detach " + device, errno);
}

}  // namespace mirn::runtime
