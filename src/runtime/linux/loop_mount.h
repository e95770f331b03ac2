// A filesystem image mounted through a loop device, unmounted when the
// object goes. The device is attached with autoclear, so the kernel frees it
// at the last unmount.
#pragma once

#include <string>
#include <vector>

namespace mirn::runtime {

class LoopMount {
 public:
  // Mounts `imageFile` (a filesystem of type `fsType`) on `mountPoint`,
  // nodev, with the filesystem options `options` ("noinit_itable"). Throws
  // RuntimeError.
  LoopMount(const std::string& imageFile, const std::string& mountPoint, const std::string& fsType,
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

 private:
  std::string mountPoint_;
  std::string device_;
  bool mounted_ = false;
};

// The loop devices attached to a file, mounted or not, with the path the
// kernel shows for that file (" (deleted)" after it once it was removed).
struct AttachedLoopDevice {
  std::string device;
  std::string backingFile;
};
std::vector<AttachedLoopDevice> attachedLoopDevices();

// Detaches a loop device that nothing has mounted.
void detachLoopDevice(const std::string& device);

}  // namespace mirn::runtime
