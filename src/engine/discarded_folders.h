// What an earlier engine left half made (an unpack's tree of hundreds of
// thousands of entries, say) takes minutes to remove, and the engine's start
// never waits for it: such an entry is moved into a folder of discarded
// entries at once, by one rename on the same file system, and everything in
// that folder is removed on a thread of its own while the engine serves. The
// process may end with the removal half done; the next start goes on with it.
//
// The folder of discarded entries and the work folders lie in one folder of
// the store's (`snapshots/`, the content store's folder), held open: each is
// reached from its descriptor, and the moves and the removal work from the
// descriptors of the folders opened, so a link put at any of them, or at a
// folder above, is never followed, whenever it appears.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/logger.h"
#include "platform/own_folder.h"

namespace mirn {

class DiscardedFolders {
 public:
  // Makes the folder `name` (0700) in `store` when it is missing; throws the
  // file system's error. Anything else in its place (a link to a folder
  // elsewhere, a file) is moved aside into the new folder, logged, and
  // removed with the rest.
  DiscardedFolders(OwnFolder store, const std::string& name, Logger logger);
  // Stops a removal in progress at its next entry and waits for that.
  ~DiscardedFolders();
  DiscardedFolders(const DiscardedFolders&) = delete;
  DiscardedFolders& operator=(const DiscardedFolders&) = delete;

  // Makes the folder `name` (0700) in the store's folder the caller's own
  // folder of work in progress and discards what earlier work left in it.
  // Anything in its place but a folder (a link, even to a folder, or a file)
  // is discarded first and logged, so that nothing is made in it or removed
  // from it through a link. Then each entry that no process holds a
  // flock(2) on is discarded: work in progress holds its entry locked (the
  // lock taken here is held across the move, so nobody takes the entry
  // meanwhile). Only folders and regular files are opened to try the lock; a
  // link, FIFO or device node is moved without. Throws the file system's
  // error.
  void claimWorkFolder(const std::string& name) const;
  // Starts removing what the folder holds, this run's entries and those an
  // earlier run left, without following a link or crossing into another
  // file system. An entry another process holds locked is being removed by
  // that process and is left to it; one that cannot be removed whole is
  // logged, once per removal, and the others still go.
  void startRemoval();

 private:
  // Moves the entry `name` of `from` into the folder under a new random
  // name; a failure is logged, and the entry stays where it was.
  void discard(const OwnFolder& from, const std::string& name) const;

  OwnFolder store_;
  OwnFolder folder_;
  Logger logger_;
  std::jthread removal_;
};

}  // namespace mirn
