// A filesystem that a container sees at one path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::runtime {

struct Mount {
  enum class Kind { block, bind };

  Kind kind = Kind::bind;
  std::string source;       // a filesystem image file, or a host folder
  std::string destination;  // the path in the container
  std::string format;       // the filesystem of a block mount ("ext4")
  std::vector<std::string> options;  // "ro" makes either kind read-only
  // The host folder of a bind mount as the caller opened it, when it lies
  // where others can change its path: the runtime mounts this folder, and
  // `source` only names it.
  std::shared_ptr<const UniqueFd> sourceFolder;
  // The image file of a block mount as the caller opened it (read-write) and
  // checked it: the runtime attaches this file, and `source` only names it.
  std::shared_ptr<const UniqueFd> sourceFile;

  static Mount block(std::string file, std::string format, std::string destination);
  static Mount bind(std::string hostPath, std::string destination, bool readOnly);

  bool readOnly() const;

  friend bool operator==(const Mount&, const Mount&) = default;
};

}  // namespace mirn::runtime
