// The instance files: `apps/<template id>-<instance id>/mirn-compose.yml`
// under the data root, each holding one instance's override document with
// its override tags, its metadata and its variable values.
//
// The store is an actor: its operations run one at a time on a strand of
// the worker pool, each to its end (the file work is blocking and short), and
// are awaited; only the removal of an instance folder with its data, which
// may take long, runs off the strand. It keeps no instances in memory.
//
// The files hold generated secrets, so `apps/` and the instance folders the
// store creates are 0700 and the files 0600.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/mirn_compose.h"
#include "compose/serializable_override.h"
#include "compose/service_property_tags.h"
#include "models/instance_metadata.h"
#include "platform/own_folder.h"
#include "platform/logger.h"

namespace mirn {

class InstanceStore {
 public:
  // One loaded instance file.
  struct PersistedInstance {
    InstanceMetadata metadata;
    // The whole decoded document, its x-mirn block included.
    MirnCompose override;
    // By service name; services without tags have no entry.
    std::map<std::string, ServicePropertyTags> tags;
    // The folder of `apps/` the file was read from: the instance's folder,
    // whatever its metadata says.
    std::string folderName;

    friend bool operator==(const PersistedInstance&, const PersistedInstance&) = default;
  };

  // What loadAll found.
  struct LoadedInstances {
    std::vector<PersistedInstance> instances;
    // False when `apps/` could not be listed or a file was passed over:
    // there may be more instances than were loaded.
    bool complete = true;
  };

  static constexpr const char* kInstanceFileName = "mirn-compose.yml";

  // Writes an instance file's whole content as the file `name` of `folder`;
  // throws when it cannot.
  using FileWriter = std::function<void(const OwnFolder& folder, const std::string& name, std::string_view)>;

  // Atomically, with mode 0600, never through a link.
  static void writeInstanceFile(const OwnFolder& folder, const std::string& name, std::string_view contents);

  // Opens `apps/` in `dataRoot` (made 0700 when missing; a link or anything
  // but a folder there fails naming it) and removes what saves cut short by a
  // killed engine left in its instance folders. Throws the file system's
  // error. `writeFile` writes every instance file; tests hold or fail saves
  // with it. Every instance folder is reached from the folder opened here,
  // never through a link.
  explicit InstanceStore(const OwnFolder& dataRoot, FileWriter writeFile = writeInstanceFile);
  InstanceStore(const InstanceStore&) = delete;
  InstanceStore& operator=(const InstanceStore&) = delete;

  const std::filesystem::path& appsDirectory() const { return apps_.path(); }

  // Every instance file of a visible folder under `apps/`, in the file
  // system's listing order; an entry there that is a link is logged and
  // passed over, never followed. A file that does not decode, or that holds no
  // instance metadata, is logged, left on disk and passed over. A file that
  // cannot be read (no regular file, a link loop, larger than its bound, an
  // I/O error) is no damaged file but one whose instance would vanish
  // unseen: the load fails with the reading's error, which names the file.
  asio::awaitable<LoadedInstances> loadAll();
  // Writes the instance file into `directory` atomically, creating the
  // folder when missing. On failure the old file stays as it was.
  asio::awaitable<void> save(SerializableOverride override, std::string directory);
  // With `removeData`, removes an instance folder of `apps/` with everything
  // in it, its instance file last (a symbolic link is removed, never
  // followed; nothing on another mount goes, and a removal that cannot
  // finish keeps the instance file with what stays and fails naming it;
  // it is done only once the folder is gone);
  // any other folder only loses its instance file, and its data is left
  // with a warning.
  // Without `removeData`, removes only the instance file. Nothing there is
  // no failure; a removal that fails throws the file system's error. An
  // instance folder is removed on a thread of its own, never on the worker
  // pool, after the operations that came before it.
  asio::awaitable<void> deleteDirectory(std::string directory, bool removeData);

 private:
  // The temporary instance files of interrupted saves, in every instance
  // folder that is not a link.
  void removeAbandonedWrites() const;
  LoadedInstances loadAllNow() const;
  void saveNow(const SerializableOverride& override, const std::filesystem::path& directory) const;
  void deleteNow(const std::filesystem::path& directory, bool removeData) const;
  // The instance folder's name in `apps/` when `directory` is one.
  std::optional<std::string> instanceFolderName(const std::filesystem::path& directory) const;

  OwnFolder apps_;
  FileWriter writeFile_;
  Logger logger_{"software.quorvantic.Mirn.Engine", "InstanceStore"};
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace mirn
