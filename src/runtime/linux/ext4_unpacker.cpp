#include "runtime/linux/ext4_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/regular_file_append.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/linux/layer_applier.h"
#include "runtime/linux/longest_path.h"
#include "runtime/linux/rooted_directory.h"
#include "runtime/linux/subprocess.h"

namespace mirn::runtime {

namespace {

void makeFolder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
  }
}

// A folder that is removed with everything in it when the scope ends. It is
// made 0700, so no other user can reach the setuid files and device nodes
// of the image while they wait there; the image's tree lies in its folder
// `tree` (0755, the mode of the filesystem's root).
class StagingFolder {
 public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {
    makeFolder(path_, 0700);
    makeFolder(tree(), 0755);
  }
  ~StagingFolder() {
    try {
      const UniqueFd parent(::open(path_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent) removeTreeIn(parent.get(), path_.filename());
    } catch (const std::exception&) {
      // Nothing more can be done from a destructor; the folder name says what it was.
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  std::filesystem::path tree() const { return path_ / "tree"; }

 private:
  std::filesystem::path path_;
};

// mke2fs -d (1.47) writes one byte past its buffer for a path of exactly 2040
// bytes from the tree's root and aborts, with the file half written; a tree
// whose paths stay shorter never meets that length.
constexpr std::size_t kLongestPathMke2fsCopies = 2039;

}  // namespace

Ext4Unpacker::Ext4Unpacker(std::uint64_t deviceSize) : deviceSize_(deviceSize) {}

Mount Ext4Unpacker::unpack(const ImageRecord& record, const Platform& platform, const std::filesystem::path& destFile,
                           std::stop_token stop) {
  const auto& manifest = record.manifestFor(platform);
  const auto folder = destFile.parent_path().empty() ? std::filesystem::path(".") : destFile.parent_path();
  const StagingFolder staging(folder / ("." + destFile.filename().string() + ".staging-" + Uuid::random().text()));
  LayerApplier applier(staging.tree());
  for (const auto& layer : manifest.layers) {
    const UniqueFd blob = record.openBlob(layer.digest);
    applier.apply(blob.get(), layer.digest, layer.mediaType, stop);
  }
  if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
  // What the layers made bounds what the tree holds; only past the bound is
  // the tree itself measured, since a later layer may have removed the path.
  if (applier.longestPath() > kLongestPathMke2fsCopies) {
    const RootedDirectory tree(staging.tree());
    if (const auto longest = longestPathBelow(tree.rootFd(), stop); longest > kLongestPathMke2fsCopies) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument,
                         "The image holds a path of " + std::to_string(longest) +
                             " bytes; its filesystem takes paths of at most " +
                             std::to_string(kLongestPathMke2fsCopies) + " bytes");
    }
  }

  {
    const UniqueFd file = openRegularFileForWriting(destFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) throw std::system_error(errno, std::generic_category(), "Cannot create " + destFile.string());
    if (::ftruncate(file.get(), static_cast<off_t>(deviceSize_)) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot size " + destFile.string());
    }
  }
  const auto result = runProcess({"mke2fs", "-q", "-F", "-t", "ext4", "-d", staging.tree().string(), "-E",
                                  "root_owner=0:0,lazy_itable_init=1,lazy_journal_init=1", destFile.string()},
                                 stop);
  if (result.exitCode != 0 || stop.stop_requested()) {
    std::error_code ignored;
    std::filesystem::remove(destFile, ignored);
    if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
    throw RuntimeError(RuntimeErrorCode::internal,
                       "mke2fs failed with status " + std::to_string(result.exitCode) + ": " + result.standardError);
  }
  return Mount::block(destFile.string(), "ext4", "/");
}

}  // namespace mirn::runtime
