#include "engine/instance_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "compose/override_document.h"
#include "platform/atomic_file.h"
#include "platform/file_contents.h"
#include "platform/folder_listing.h"
#include "platform/path_component.h"
#include "platform/worker_pool.h"

namespace mirn {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kInstanceFileMode = 0600;

// Creates `folder` (0700) and its missing parents; an existing folder is
// left as it is.
void createPrivateFolder(const std::filesystem::path& folder) {
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return;
  const int error = errno;
  std::error_code ignored;
  if (error == EEXIST && std::filesystem::is_directory(folder, ignored)) return;
  throw std::filesystem::filesystem_error("Cannot create folder", folder, std::error_code(error, std::generic_category()));
}

// The absolute path with "." and ".." resolved by their text and no
// trailing separator; links are not looked at.
std::filesystem::path normalised(const std::filesystem::path& path) {
  std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

bool somethingAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

InstanceStore::InstanceStore(std::filesystem::path appsDirectory)
    : appsDirectory_(std::move(appsDirectory)), strand_(asio::make_strand(workerPool().get_executor())) {
  createPrivateFolder(appsDirectory_);
  logger_.info("InstanceStore initialized at: " + appsDirectory_.string());
}

asio::awaitable<std::vector<InstanceStore::PersistedInstance>> InstanceStore::loadAll() {
  // g++ 12: a lambda passed in a co_await expression gets a name first.
  auto work = [this] { return loadAllNow(); };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> InstanceStore::save(SerializableOverride override, std::string directory) {
  auto work = [this, &override, &directory] { saveNow(override, directory); };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> InstanceStore::deleteDirectory(std::string directory, bool removeData) {
  auto work = [this, &directory, removeData] { deleteNow(directory, removeData); };
  co_await runBlocking(strand_, std::move(work));
}

std::vector<InstanceStore::PersistedInstance> InstanceStore::loadAllNow() const {
  const std::optional<std::vector<std::filesystem::path>> entries = visibleEntries(appsDirectory_);
  if (!entries) {
    logger_.debug("Apps directory is empty or unreadable");
    return {};
  }
  std::vector<PersistedInstance> instances;
  for (const std::filesystem::path& folder : *entries) {
    const std::filesystem::path file = folder / kInstanceFileName;
    if (!isFolder(folder) || !somethingAt(file)) continue;
    const std::string folderName = folder.filename().string();
    std::optional<SerializableOverride> loaded;
    try {
      loaded = decodeOverrideDocument(readFileContents(file));
    } catch (const std::exception& error) {
      logger_.error("Failed to load " + folderName + "/" + kInstanceFileName + ": " + error.what());
      continue;
    }
    const std::optional<ComposeXMirn> xMirn = loaded->compose.xMirn();
    if (!xMirn || !xMirn->instance) {
      logger_.error(std::string(kInstanceFileName) + " at " + folderName + " has no x-mirn.instance metadata, skipping");
      continue;
    }
    logger_.debug("Loaded instance: " + xMirn->instance->name + " (" + xMirn->instance->id + ")");
    instances.push_back({*xMirn->instance, std::move(loaded->compose), std::move(loaded->tags)});
  }
  logger_.info("Loaded " + std::to_string(instances.size()) + " instances from apps directory");
  return instances;
}

void InstanceStore::saveNow(const SerializableOverride& override, const std::filesystem::path& directory) const {
  createPrivateFolder(directory);
  // The emitter writes every character outside ASCII as an escape, so the
  // text is always valid UTF-8.
  writeFileAtomically(directory / kInstanceFileName, encodeOverrideDocument(override), kInstanceFileMode);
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
    // remove_all removes a symbolic link itself, never what it points to.
    std::filesystem::remove_all(folder);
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
