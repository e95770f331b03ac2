// One engine per data root. An engine removes at its start what an earlier
// engine of its data root left (containers above all), so a second engine
// on a root that one serves would tear down the first one's running apps.
// The engine therefore holds an exclusive flock(2) on <data root>/engine.lock
// from before anything touches the root until its process ends (the kernel
// lets go of it however it ends); the file names the holder, so that a second
// engine can say which engine serves the root.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/own_folder.h"
#include "platform/unique_fd.h"

namespace mirn {

// Another process holds the data root's lock.
class DataRootInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the lock of the data root the engine holds open, writing `holder` (how
// the holder is named to others, e.g. "the engine on control socket <path>
// (pid <n>)") into the lock file once it is locked. The lock lasts while the
// descriptor returned stays open. Throws std::runtime_error, touching nothing,
// when the lock file is not a regular file of this user with one link (its
// text names the file and says to remove it); DataRootInUseError naming the root and the holder when another
// process holds it; the file system's error otherwise.
UniqueFd lockDataRoot(const OwnFolder& dataRoot, const std::string& holder);

}  // namespace mirn
