/*
 * Builds the two kinds of mount and reads the read-only state back from the option list.
 */
#include "runtime/mount.h"

#include <algorithm>

namespace mirn::runtime {

Mount Mount::block(std::string file, std::string format, std::string destination) {
  // Fields go in the order of their declaration: destination before format, the reverse of the
  // parameters.
  return Mount{Kind::block, std::move(file), std::move(destination), std::move(format), {}, nullptr, nullptr};
}

Mount Mount::bind(std::string hostPath, std::string destination, bool readOnly) {
  Mount mount{Kind::bind, std::move(hostPath), std::move(destination), "", {}, nullptr, nullptr};
  if (readOnly) mount.options.push_back("ro");
  return mount;
}

bool Mount::readOnly() const { return std::find(options.begin(), options.end(), "ro") != options.end(); }

}  // namespace mirn::runtime
