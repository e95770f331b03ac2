#include "runtime/linux/loop_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/file_contents.h"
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

// The loop devices that mounts of this process have bound, from the attach
// until their filesystem is unmounted, with the folder each is (or is about
// to be) mounted on. The check that no device holds an image and the attach
// that binds one are one step under `lock` for every thread of the process,
// so two starts of containers whose images are one file (hard links) never
// both find it free; a release looks under it too, and so never takes
// another mount's new attachment of its file for its own. The lock covers
// only the look at the devices and the calls that bind one, never a mount or
// an unmount, whose time grows with what the filesystem holds.
struct Attachments {
  struct Binding {
    std::uint64_t owner;
    std::string mountPoint;
  };
  std::mutex lock;
  std::map<std::string, Binding> bound;
  std::uint64_t lastOwner = 0;
};

Attachments& attachments() {
  static Attachments all;
  return all;
}

// Drops `device` once its mount `owner` has let it go, unless a later mount
// has bound it since.
void forgetBinding(Attachments& all, const std::string& device, std::uint64_t owner) {
  const auto found = all.bound.find(device);
  if (found != all.bound.end() && found->second.owner == owner) all.bound.erase(found);
}

// Where this process sees `device` mounted, if anywhere.
std::optional<std::string> mountPointOf(const std::string& device) {
  for (const auto& entry : parseMountInfo(readTextFile("/proc/self/mountinfo"))) {
    if (entry.source == device) return entry.mountPoint;
  }
  return std::nullopt;
}

// The image, opened here when the caller did not: never through a link.
UniqueFd openImage(const std::string& imageFile) {
  try {
    UniqueFd file = openRegularFileForWriting(imageFile, O_RDWR);
    if (!file.valid()) fail("cannot open " + imageFile, errno);
    return file;
  } catch (const NotRegularFileError& error) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, error.what());
  }
}

// Refuses an image that a loop device holds already: the start of the
// container whose filesystem it is waits until whatever keeps it (a mount
// in another mount namespace, a process holding the device) lets it go.
// Called under the lock of `all`.
void refuseAttachedImage(const std::string& imageFile, const struct stat& image, const Attachments& all) {
  const std::vector<std::string> devices = loopDevicesBackedBy(image.st_dev, image.st_ino);
  if (devices.empty()) return;
  const std::string& device = devices.front();
  std::string where = ", mounted elsewhere: the start waits until it is released";
  if (const std::optional<std::string> mountPoint = mountPointOf(device)) {
    where = ", mounted on " + *mountPoint;
  } else if (const auto binding = all.bound.find(device); binding != all.bound.end()) {
    where = ", being mounted on " + binding->second.mountPoint;
  }
  throw RuntimeError(RuntimeErrorCode::invalidState, imageFile + " is still attached to " + device + where);
}

AttachedDevice attach(const std::string& imageFile, int backing) {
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
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imageFile.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) return AttachedDevice{std::move(device), path};
    if (errno != EBUSY) fail("cannot attach " + imageFile + " to " + path, errno);
  }
  fail("cannot attach " + imageFile + " to a loop device", EBUSY);
}

}  // namespace

LoopMount::LoopMount(const std::string& imageFile, int openedImage, const std::string& mountPoint,
                     const std::string& fsType, const std::string& options)
    : imageFile_(imageFile), mountPoint_(mountPoint) {
  UniqueFd opened;
  if (openedImage < 0) {
    opened = openImage(imageFile);
    openedImage = opened.get();
  }
  struct stat image{};
  if (::fstat(openedImage, &image) != 0) fail("cannot inspect " + imageFile, errno);
  if (!S_ISREG(image.st_mode)) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, NotRegularFileError(imageFile, image.st_mode).what());
  }
  imageDevice_ = image.st_dev;
  imageInode_ = image.st_ino;
  Attachments& all = attachments();
  AttachedDevice attached;
  {
    const std::lock_guard lock(all.lock);
    refuseAttachedImage(imageFile, image, all);
    attached = attach(imageFile, openedImage);
    owner_ = ++all.lastOwner;
    all.bound[attached.path] = Attachments::Binding{owner_, mountPoint};
  }
  // nodev: a device node the image or the container put there opens nothing
  // on the host (the container's /dev is a mount of its own). Setuid files
  // and programs stay as they are: they are the container's own.
  if (::mount(attached.path.c_str(), mountPoint.c_str(), fsType.c_str(), MS_NODEV, options.c_str()) != 0) {
    const int error = errno;
    {
      const std::lock_guard lock(all.lock);
      // Autoclear acts only at an unmount: a device never mounted is cleared here.
      ::ioctl(attached.fd.get(), LOOP_CLR_FD, 0);
      forgetBinding(all, attached.path, owner_);
    }
    fail("cannot mount " + imageFile + " on " + mountPoint, error);
  }
  device_ = attached.path;
  mounted_ = true;
}

LoopMount::LoopMount(LoopMount&& other) noexcept
    : imageFile_(std::move(other.imageFile_)),
      mountPoint_(std::move(other.mountPoint_)),
      device_(std::move(other.device_)),
      imageDevice_(other.imageDevice_),
      imageInode_(other.imageInode_),
      owner_(other.owner_),
      mounted_(std::exchange(other.mounted_, false)) {}

LoopMount::~LoopMount() {
  if (!mounted_) return;
  if (::umount2(mountPoint_.c_str(), 0) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  forgetDevice();
}

void LoopMount::unmount() {
  if (!mounted_) return;
  if (::umount2(mountPoint_.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) {
    fail("cannot unmount " + mountPoint_, errno);
  }
  mounted_ = false;
  forgetDevice();
}

void LoopMount::forgetDevice() const {
  Attachments& all = attachments();
  const std::lock_guard lock(all.lock);
  forgetBinding(all, device_, owner_);
}

std::optional<std::string> LoopMount::stillAttached() const {
  if (mounted_ || device_.empty()) return std::nullopt;
  Attachments& all = attachments();
  const std::lock_guard lock(all.lock);
  for (const std::string& device : loopDevicesBackedBy(imageDevice_, imageInode_)) {
    // Another mount of this process has bound the file since, by another
    // name (its device may well be the number this one let go).
    if (all.bound.contains(device)) continue;
    return "the loop device " + device + " stays attached to " + imageFile_ + ": something else holds it open";
  }
  return std::nullopt;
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

std::vector<std::string> loopDevicesBackedBy(dev_t device, ino_t inode) {
  std::vector<std::string> found;
  for (const AttachedLoopDevice& attached : attachedLoopDevices()) {
    // The path the kernel shows may be gone or lead elsewhere: the device
    // itself says which file it reads.
    const UniqueFd fd(::open(attached.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    loop_info64 info{};
    if (!fd.valid() || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) continue;
    if (info.lo_device == static_cast<std::uint64_t>(device) && info.lo_inode == static_cast<std::uint64_t>(inode)) {
      found.push_back(attached.device);
    }
  }
  return found;
}

bool detachLoopDevice(const std::string& device) {
  {
    const UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid() || ::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) fail("cannot detach " + device, errno);
  }
  // A device open elsewhere keeps its file, marked for release at its last
  // close; its loop/ folder in sysfs is there only while a file is attached.
  const std::string name = device.substr(device.rfind('/') + 1);
  return readTextFile("/sys/block/" + name + "/loop/backing_file").empty();
}

}  // namespace mirn::runtime
