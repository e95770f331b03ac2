// A filesystem image mounted through a loop device, unmounted when the
// object goes. The device is attached with autoclear, so the kernel frees it
// at the last unmount. An image is attached once, whichever name it is
// reached by and however many threads mount it at once: a filesystem mounted
// twice through two devices is written by two caches that know nothing of
// each other, and is damaged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirn::runtime {

class LoopMount {
 public:
  // Mounts `imageFile` (a filesystem of type `fsType`) on `mountPoint`,
  // nodev, with the filesystem options `options` ("noinit_itable").
  // `openedImage`, when not -1, is that file as the caller opened and checked
  // it (read-write), and is what gets attached; otherwise the file is opened
  // here, never through a link. Throws RuntimeError, also when the image is
  // attached to a loop device already.
  LoopMount(const std::string& imageFile, int openedImage, const std::string& mountPoint, const std::string& fsType,
            const std::string& options);
  ~LoopMount();
  LoopMount(LoopMount&& other) noexcept;
  LoopMount& operator=(LoopMount&&) = delete;
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& device() const { return device_; }

  // Unmounts now; throws RuntimeError when the filesystem stays mounted.
  void unmount();

  // Once unmounted, what keeps the image attached to its loop device (a
  // process holding the device open defers the kernel's release): a text
  // naming the device and the image, or nothing once it is released. A
  // device that another mount of this process has bound to the image since
  // is that mount's, not a remainder of this one.
  std::optional<std::string> stillAttached() const;

 private:
  // Drops this mount's device from the process's attachments.
  void forgetDevice() const;

  std::string imageFile_;
  std::string mountPoint_;
  std::string device_;
  dev_t imageDevice_ = 0;
  ino_t imageInode_ = 0;
  // This mount's entry among the process's attachments.
  std::uint64_t owner_ = 0;
  bool mounted_ = false;
};

// The loop devices attached to a file, mounted or not, with the path the
// kernel shows for that file (" (deleted)" after it once it was removed).
struct AttachedLoopDevice {
  std::string device;
  std::string backingFile;
};
std::vector<AttachedLoopDevice> attachedLoopDevices();

// The loop devices attached to the file whose device and inode are these
// ("/dev/loop2"), whatever path the file is reached by.
std::vector<std::string> loopDevicesBackedBy(dev_t device, ino_t inode);

// Detaches a loop device that nothing has mounted. The kernel only marks one
// that is still open somewhere (mounted in another mount namespace, or held)
// for release at its last close: answers whether it is detached now.
bool detachLoopDevice(const std::string& device);

}  // namespace mirn::runtime
