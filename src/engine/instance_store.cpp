#include "engine/instance_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "compose/override_document.h"
#include "engine/engine_files.h"
#include "platform/atomic_file.h"
#include "platform/long_call.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"

namespace mirn {

using engine_files::createPrivateFolder;
using engine_files::normalised;
using engine_files::privateFolder;
using engine_files::somethingAt;

namespace {

constexpr mode_t kInstanceFileMode = 0600;
// An override document of the keys a user changed, with the instance's
// metadata and variables.
constexpr std::size_t kMaxInstanceFileBytes = 4 * 1024 * 1024;

}  // namespace

void InstanceStore::writeInstanceFile(const OwnFolder& folder, const std::string& name, std::string_view contents) {
  folder.writeFile(name, contents, kInstanceFileMode);
}

InstanceStore::InstanceStore(const OwnFolder& dataRoot, FileWriter writeFile)
    : apps_(privateFolder(dataRoot, "apps")),
      writeFile_(std::move(writeFile)),
      strand_(asio::make_strand(workerPool().get_executor())) {
  removeAbandonedWrites();
  logger_.info("InstanceStore initialized at: " + apps_.path().string());
}

void InstanceStore::removeAbandonedWrites() const {
  std::size_t removed = 0;
  for (const std::string& name : apps_.names().value_or(std::vector<std::string>{})) {
    const std::optional<struct stat> status = apps_.status(name);
    if (name.starts_with('.') || !status || !S_ISDIR(status->st_mode)) continue;
    try {
      removed += removeAbandonedTemporaryFilesIn(apps_.folder(name, false).fd(), kInstanceFileName);
    } catch (const std::system_error&) {
      // Gone or replaced since it was listed: nothing of ours to clean.
    }
  }
  if (removed > 0) logger_.info("Removed " + std::to_string(removed) + " temporary files of interrupted saves");
}

asio::awaitable<InstanceStore::LoadedInstances> InstanceStore::loadAll() {
  // g++ 12: a lambda passed in a co_await expression gets a name first.
  auto work = [this] { return loadAllNow(); };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> InstanceStore::save(SerializableOverride override, std::string directory) {
  auto work = [this, &override, &directory] { saveNow(override, directory); };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> InstanceStore::deleteDirectory(std::string directory, bool removeData) {
  if (!removeData || !instanceFolderName(directory)) {
    auto work = [this, &directory, removeData] { deleteNow(directory, removeData); };
    co_await runBlocking(strand_, std::move(work));
    co_return;
  }
  // An instance folder holds the user's data, whose removal takes as long as
  // that data is large: it runs on a thread of its own once the operations
  // queued on the strand before it have ended, and the strand serves the
  // other instances meanwhile.
  auto queuedBefore = [] {};
  co_await runBlocking(strand_, std::move(queuedBefore));
  auto remove = [this, &directory] { deleteNow(directory, true); };
  co_await runLongCall(std::move(remove));
}

InstanceStore::LoadedInstances InstanceStore::loadAllNow() const {
  std::optional<std::vector<std::string>> names;
  try {
    names = apps_.names();
  } catch (const std::system_error& error) {
    logger_.error(std::string("Cannot list the apps folder: ") + error.what());
  }
  if (!names) {
    logger_.debug("Apps directory is empty or unreadable");
    return {.instances = {}, .complete = false};
  }
  LoadedInstances loaded;
  for (const std::string& folderName : *names) {
    if (folderName.starts_with('.')) continue;
    const std::string file = folderName + "/" + kInstanceFileName;
    const std::optional<struct stat> folderStatus = apps_.status(folderName);
    if (folderStatus && S_ISLNK(folderStatus->st_mode)) {
      logger_.error(apps_.pathOf(folderName).string() + " is a symbolic link, not an instance folder: passed over");
      loaded.complete = false;
      continue;
    }
    if (!folderStatus || !S_ISDIR(folderStatus->st_mode) || !apps_.status(file)) continue;
    // A read that fails throws: what stands there (a FIFO, a link, a file
    // of gigabytes) is not a damaged file of ours to pass over, and the
    // instance it names must not vanish unseen.
    const std::string text = apps_.readFile(file, kMaxInstanceFileBytes);
    std::optional<SerializableOverride> document;
    try {
      document = decodeOverrideDocument(text);
    } catch (const std::exception& error) {
      logger_.error("Failed to load " + file + ": " + error.what());
      loaded.complete = false;
      continue;
    }
    const std::optional<ComposeXMirn> xMirn = document->compose.xMirn();
    if (!xMirn || !xMirn->instance) {
      logger_.error(std::string(kInstanceFileName) + " at " + folderName + " has no x-mirn.instance metadata, skipping");
      loaded.complete = false;
      continue;
    }
    logger_.debug("Loaded instance: " + xMirn->instance->name + " (" + xMirn->instance->id + ")");
    loaded.instances.push_back(
        {*xMirn->instance, std::move(document->compose), std::move(document->tags), folderName});
  }
  logger_.info("Loaded " + std::to_string(loaded.instances.size()) + " instances from apps directory");
  return loaded;
}

void InstanceStore::saveNow(const SerializableOverride& override, const std::filesystem::path& directory) const {
  // The emitter writes every character outside ASCII as an escape, so the
  // text is always valid UTF-8.
  const std::string text = encodeOverrideDocument(override);
  if (const std::optional<std::string> name = instanceFolderName(directory)) {
    writeFile_(privateFolder(apps_, *name), kInstanceFileName, text);
  } else {
    // A folder a client named outside `apps/` is the client's own.
    createPrivateFolder(directory);
    writeFile_(OwnFolder::resolve(directory, false), kInstanceFileName, text);
  }
  logger_.debug(std::string("Saved ") + kInstanceFileName + " to " + directory.filename().string());
}

std::optional<std::string> InstanceStore::instanceFolderName(const std::filesystem::path& directory) const {
  const std::optional<std::vector<std::string>> parts = apps_.partsOf(normalised(directory));
  if (!parts || parts->size() != 1 || !isSinglePathComponent(parts->front())) return std::nullopt;
  return parts->front();
}

void InstanceStore::deleteNow(const std::filesystem::path& directory, bool removeData) const {
  const std::optional<std::string> name = instanceFolderName(directory);
  if (removeData && name) {
    if (!apps_.status(*name)) return;
    logger_.debug("Removing data directory: " + directory.string());
    // The instance file goes last: a removal that stops part-way (at a
    // mount point, an immutable file) leaves the instance to be listed
    // again at the next start and removed once the cause is gone. A link
    // there is removed itself, never followed.
    apps_.removeTree(*name, {.last = kInstanceFileName});
    if (apps_.status(*name)) {
      throw OwnFolderError(ENOTEMPTY, "Cannot remove " + apps_.pathOf(*name).string() + ": it is still there");
    }
    logger_.info("Deleted instance directory: " + *name);
    return;
  }
  if (name) {
    apps_.removeFile(*name + "/" + kInstanceFileName);
    logger_.info(std::string("Deleted ") + kInstanceFileName + " from " + *name);
    return;
  }
  const std::filesystem::path file = directory / kInstanceFileName;
  if (somethingAt(file)) {
    std::filesystem::remove(file);
    logger_.info(std::string("Deleted ") + kInstanceFileName + " from " + directory.filename().string());
  }
  if (removeData && somethingAt(directory)) {
    logger_.debug("Removing data directory: " + directory.string());
    // A client may name any folder as an instance's data path; only folders
    // the store owns are removed whole.
    logger_.warning("Left the data in " + directory.string() + " in place: it is not an instance folder under " +
                    apps_.path().string());
  }
}

}  // namespace mirn
