// A bind mount for the life of an object, as a user mounts a disk or a
// share into a folder the engine keeps: tests of removals that must leave
// what is mounted alone. Needs root; `mounted()` tells whether it holds.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <utility>

namespace mirn::testing {

class BindMount {
 public:
  // `source` mounted at `target`, which must exist.
  BindMount(std::filesystem::path source, std::filesystem::path target) : target_(std::move(target)) {
    mounted_ = ::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  // `path` mounted on itself.
  explicit BindMount(const std::filesystem::path& path) : BindMount(path, path) {}
  ~BindMount() { unmount(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
};

}  // namespace mirn::testing
