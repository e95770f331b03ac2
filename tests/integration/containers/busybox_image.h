// A busybox image for container tests: built with umoci from busybox-static,
// pushed to a registry of our own on loopback, pulled through the image store
// and unpacked into an ext4 snapshot, once per test binary.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/image.h"

namespace mirn::testing {

struct BusyboxImage {
  std::filesystem::path storeRoot;  // the image store's folder
  // The loopback registry, "127.0.0.1:<port>", which also holds the image as
  // library/busybox:1.35.
  std::string registryHost;
  std::string reference;
  std::shared_ptr<runtime::ImageStore> store;
  std::unique_ptr<runtime::ImageRecord> record;
  std::filesystem::path snapshot;  // sparse ext4 of the image
};

// Built on first use. The root holds busybox applets in /bin, /www/index.html,
// users root, www (33, also in group staff 50) and nobody, and its own
// /etc/hosts ("# image hosts"). The registry also holds library/busybox-user:1
// (the same with User "www") and library/busybox-devpasswd:1 (User "4242",
// and /etc/passwd the character device of /dev/zero).
const BusyboxImage& busyboxImage();

// Copies the snapshot to `destination` as the boot step does: sparse.
void copySnapshot(const std::filesystem::path& destination);

}  // namespace mirn::testing
