#include "engine/instance_store.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <system_error>

#include "compose/override_document.h"
#include "engine/engine_files.h"
#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/folder_listing.h"
#include "platform/long_call.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"
#include "platform/tree_removal.h"

namespace mirn {

using engine_files::createPrivateFolder;
using engine_files::isFolder;
using engine_files::normalised;
using engine_files::somethingAt;

namespace {

constexpr mode_t kInstanceFileMode = 0600;
// An override document of the keys a user changed, with the instance's
// metadata and variables.
constexpr std::size_t kMaxInstanceFileBytes = 4 * 1024 * 1024;

}  // namespace

void InstanceStore::writeInstanceFile(const std::filesystem::path& file, std::string_view contents) {
  writeFileAtomically(file, contents, kInstanceFileMode);
}

InstanceStore::InstanceStore(std::filesystem::path appsDirectory, FileWriter writeFile)
    : appsDirectory_(std::move(appsDirectory)),
      writeFile_(std::move(writeFile)),
      strand_(asio::make_strand(workerPool().get_executor())) {
  createPrivateFolder(appsDirectory_);
  removeAbandonedWrites();
  logger_.info("InstanceStore initialized at: " + appsDirectory_.string());
}

void InstanceStore::removeAbandonedWrites() const {
  const std::optional<std::vector<std::filesystem::path>> entries = visibleEntries(appsDirectory_);
  if (!entries) return;
  std::size_t removed = 0;
  for (const std::filesystem::path& folder : *entries) removed += removeAbandonedTemporaryFiles(folder / kInstanceFileName);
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
  if (!removeData || !isInstanceFolder(directory)) {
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
  const std::optional<std::vector<std::filesystem::path>> entries = visibleEntries(appsDirectory_);
  if (!entries) {
    logger_.debug("Apps directory is empty or unreadable");
    return {.instances = {}, .complete = false};
  }
  LoadedInstances loaded;
  for (const std::filesystem::path& folder : *entries) {
    const std::filesystem::path file = folder / kInstanceFileName;
    if (!isFolder(folder) || !somethingAt(file)) continue;
    const std::string folderName = folder.filename().string();
    // A read that fails throws: what stands there (a FIFO, a link loop, a
    // file of gigabytes) is not a damaged file of ours to pass over, and the
    // instance it names must not vanish unseen.
    const std::string text = readFileContents(file, kMaxInstanceFileBytes, FileLinks::refuse);
    std::optional<SerializableOverride> document;
    try {
      document = decodeOverrideDocument(text);
    } catch (const std::exception& error) {
      logger_.error("Failed to load " + folderName + "/" + kInstanceFileName + ": " + error.what());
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
    loaded.instances.push_back({*xMirn->instance, std::move(document->compose), std::move(document->tags)});
  }
  logger_.info("Loaded " + std::to_string(loaded.instances.size()) + " instances from apps directory");
  return loaded;
}

void InstanceStore::saveNow(const SerializableOverride& override, const std::filesystem::path& directory) const {
  createPrivateFolder(directory);
  // The emitter writes every character outside ASCII as an escape, so the
  // text is always valid UTF-8.
  writeFile_(directory / kInstanceFileName, encodeOverrideDocument(override));
  logger_.debug(std::string("Saved ") + kInstanceFileName + " to " + directory.filename().string());
}

bool InstanceStore::isInstanceFolder(const std::filesystem::path& directory) const {
  const std::filesystem::path folder = normalised(directory);
  return folder.parent_path() == normalised(appsDirectory_) && isSinglePathComponent(folder.filename().string());
}

void InstanceStore::deleteNow(const std::filesystem::path& directory, bool removeData) const {
  if (removeData && isInstanceFolder(directory)) {
    const std::filesystem::path folder = normalised(directory);
    if (!somethingAt(folder)) return;
    // The instance file goes last: a removal that stops part-way (at a
    // mount point, an immutable file) leaves the instance to be listed
    // again at the next start and removed once the cause is gone. A link
    // there is removed itself, never followed.
    removeTreeAt(folder, {.last = kInstanceFileName});
    logger_.info("Deleted instance directory: " + folder.filename().string());
    return;
  }
  const std::filesystem::path file = directory / kInstanceFileName;
  if (somethingAt(file)) {
    std::filesystem::remove(file);
    logger_.info(std::string("Deleted ") + kInstanceFileName + " from " + directory.filename().string());
  }
  if (removeData) {
    // A client may name any folder as an instance's data path; only folders
    // the store owns are removed whole.
    logger_.warning("Left the data in " + directory.string() + " in place: it is not an instance folder under " +
                    appsDirectory_.string());
  }
}

}  // namespace mirn
