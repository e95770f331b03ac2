// Looks up files inside a container's root one part at a time, as the kernel
// resolves a path there (links followed inside the root, ".." never above
// it, at most 40 links a path), and counts the work: every part walked and
// every link read is a step, and all lookups of one CountedRootLookup share
// one bound on steps. So what an image's paths cost is decided by the image
// alone, the same on any machine and under any load.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirn::runtime {

class CountedRootLookup {
 public:
  enum class Outcome { executable, notExecutable, pastBound };

  // `rootFd` (O_PATH will do) stays the caller's and must outlive the
  // lookup.
  CountedRootLookup(int rootFd, std::uint64_t maxSteps);

  // Whether `path` (absolute or relative to the root) names a regular file
  // with an execute bit. Anything else, a missing part, or a path through
  // more than 40 links, is notExecutable; pastBound once the steps of this
  // lookup's calls together would pass its bound.
  Outcome findExecutable(std::string_view path);

 private:
  int rootFd_;
  std::uint64_t maxSteps_;
  std::uint64_t steps_ = 0;
};

}  // namespace mirn::runtime
