#include "runtime/linux/ext4_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/bounded_text.h"
#include "platform/own_folder.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/linux/layer_applier.h"
#include "runtime/linux/longest_path.h"
#include "runtime/linux/subprocess.h"

namespace mirn::runtime {

namespace {

// The folder `name` of `parent`, made with `mode` and opened without
// following a link (the name was free a moment before: what is there now is
// refused unless it is a folder).
UniqueFd makeFolderIn(int parent, const std::string& name, mode_t mode, const std::filesystem::path& path) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
  }
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  return folder;
}

// A folder of the destination's folder that is removed with everything in
// it when the scope ends, from that folder's descriptor (no link followed).
// It is made 0700, so no other user can reach the setuid files and device
// nodes of the image while they wait there; the image's tree lies in its
// folder `tree` (0755, the mode of the filesystem's root), held open.
class StagingFolder {
 public:
  StagingFolder(const OwnFolder& parent, std::string name)
      : parent_(parent),
        name_(std::move(name)),
        folder_(makeFolderIn(parent_.fd(), name_, 0700, parent_.pathOf(name_))),
        tree_(makeFolderIn(folder_.get(), "tree", 0755, parent_.pathOf(name_ + "/tree"))) {}
  ~StagingFolder() {
    try {
      parent_.removeTree(name_);
    } catch (const std::exception&) {
      // Nothing more can be done from a destructor; the folder name says what it was.
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  int tree() const { return tree_.get(); }
  // Another descriptor of the tree, for who keeps one of their own.
  UniqueFd treeCopy() const {
    UniqueFd copy(::fcntl(tree_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) throw std::system_error(errno, std::generic_category(), "Cannot open " + parent_.pathOf(name_).string());
    return copy;
  }

 private:
  const OwnFolder& parent_;
  std::string name_;
  UniqueFd folder_;
  UniqueFd tree_;
};

// mke2fs -d (1.47) writes one byte past its buffer for a path of exactly 2040
// bytes from the tree's root and aborts, with the file half written; a tree
// whose paths stay shorter never meets that length.
constexpr std::size_t kLongestPathMke2fsCopies = 2039;

// mke2fs's names of the tree and of the file: the descriptors it inherits as
// 3 and 4 (runProcess), which no swap of a folder above them can redirect.
// The tree's ends in "/.": mke2fs reads the root's extended attributes with
// llistxattr, which would list those of the /proc link itself.
constexpr const char* kInheritedTree = "/proc/self/fd/3/.";
constexpr const char* kInheritedFile = "/proc/self/fd/4";

}  // namespace

Ext4Unpacker::Ext4Unpacker(std::uint64_t deviceSize) : deviceSize_(deviceSize) {}

void Ext4Unpacker::unpack(const ImageRecord& record, const Platform& platform, const OwnFolder& folder,
                          const std::string& name, std::stop_token stop) {
  const auto& manifest = record.manifestFor(platform);
  const std::filesystem::path destFile = folder.pathOf(name);
  const StagingFolder staging(folder, "." + name + ".staging-" + Uuid::random().text());
  LayerApplier applier(staging.treeCopy());
  for (const auto& layer : manifest.layers) {
    const UniqueFd blob = record.openBlob(layer.digest);
    applier.apply(blob.get(), layer.digest, layer.mediaType, stop);
  }
  if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
  // What the layers made bounds what the tree holds; only past the bound is
  // the tree itself measured, since a later layer may have removed the path.
  if (applier.longestPath() > kLongestPathMke2fsCopies) {
    if (const auto longest = longestPathBelow(staging.tree(), stop); longest > kLongestPathMke2fsCopies) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument,
                         "The image holds a path of " + std::to_string(longest) +
                             " bytes; its filesystem takes paths of at most " +
                             std::to_string(kLongestPathMke2fsCopies) + " bytes");
    }
  }

  const UniqueFd file = folder.openFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (::ftruncate(file.get(), static_cast<off_t>(deviceSize_)) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot size " + destFile.string());
  }
  const auto result = runProcess({"mke2fs", "-q", "-F", "-t", "ext4", "-d", kInheritedTree, "-E",
                                  "root_owner=0:0,lazy_itable_init=1,lazy_journal_init=1", kInheritedFile},
                                 stop, {staging.tree(), file.get()});
  if (result.exitCode != 0 || stop.stop_requested()) {
    try {
      folder.removeFile(name);
    } catch (const std::exception&) {
      // The unpack's folder goes with it: its caller removes it on failure.
    }
    if (stop.stop_requested()) throw RuntimeError(RuntimeErrorCode::internal, kUnpackStopped);
    throw RuntimeError(RuntimeErrorCode::internal,
                       "mke2fs failed with status " + std::to_string(result.exitCode) + ": " + boundedText(result.standardError));
  }
}

}  // namespace mirn::runtime
