// Reads an ext4 image without mounting it, through e2fsck and debugfs.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace mirn::testing {

class Ext4Inspector {
 public:
  explicit Ext4Inspector(std::filesystem::path image);

  // Whether `e2fsck -fn` finds nothing to fix; its report otherwise.
  std::string fsckProblems() const;
  std::set<std::string> names(const std::string& folder) const;
  bool exists(const std::string& path) const;
  std::string read(const std::string& path) const;
  // debugfs's `stat` text of `path`.
  std::string stat(const std::string& path) const;
  unsigned long inode(const std::string& path) const;
  std::string xattr(const std::string& path, const std::string& key) const;

 private:
  std::string debugfs(const std::string& request) const;

  std::filesystem::path image_;
};

}  // namespace mirn::testing
