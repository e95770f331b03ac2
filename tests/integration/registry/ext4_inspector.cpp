/*
 * Answers questions about an image by running e2fsck or debugfs as a child process and picking
 * through its text. Most queries go through debugfs(), which returns standard output alone, so
 * whatever debugfs writes to standard error does not reach their callers.
 */
#include "registry/ext4_inspector.h"

#include <sstream>
#include <stdexcept>

#include "runtime/linux/subprocess.h"

namespace mirn::testing {

Ext4Inspector::Ext4Inspector(std::filesystem::path image) : image_(std::move(image)) {}

std::string Ext4Inspector::fsckProblems() const {
  // The -f option checks even a filesystem marked clean, and -n opens it read-only, so the image
  // stays unchanged.
  const auto result = runtime::runProcess({"e2fsck", "-fn", image_.string()});
  return result.exitCode == 0 ? "" : result.standardOutput + result.standardError;
}

std::string Ext4Inspector::debugfs(const std::string& request) const {
  return runtime::runProcess({"debugfs", "-R", request, image_.string()}).standardOutput;
}

std::set<std::string> Ext4Inspector::names(const std::string& folder) const {
  // `ls -p` prints /inode/mode/uid/gid/name/size/ per entry.
  std::set<std::string> result;
  std::istringstream lines(debugfs("ls -p " + folder));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '/')) fields.push_back(part);
    // The leading slash makes field 0 empty: "/12/100644/0/0/name/5/" has "name" at index 5.
    // Shorter lines, such as blank ones, are skipped.
    if (fields.size() > 5 && fields[5] != "." && fields[5] != "..") result.insert(fields[5]);
  }
  return result;
}

bool Ext4Inspector::exists(const std::string& path) const {
  // A missing path is reported on standard error, which debugfs() would drop.
  return runtime::runProcess({"debugfs", "-R", "stat " + path, image_.string()}).standardError.find("not found") ==
         std::string::npos;
}

std::string Ext4Inspector::read(const std::string& path) const { return debugfs("cat " + path); }

std::string Ext4Inspector::stat(const std::string& path) const { return debugfs("stat " + path); }

unsigned long Ext4Inspector::inode(const std::string& path) const {
  const auto text = stat(path);
  const auto at = text.find("Inode: ");
  if (at == std::string::npos) throw std::runtime_error("No inode for " + path);
  // Skips the 7 characters of "Inode: "; stoul then stops at the first character that is not a
  // digit.
  return std::stoul(text.substr(at + 7));
}

std::string Ext4Inspector::xattr(const std::string& path, const std::string& key) const {
  return debugfs("ea_get " + path + " " + key);
}

}  // namespace mirn::testing
