/*
 * Builds a busybox root, packs it with umoci, pushes it and two variants to a loopback registry
 * with skopeo, then pulls it back and unpacks it into an ext4 file. busyboxImage does all this on
 * its first call and keeps the registry, the work folder and the result in statics. copySnapshot
 * gives a caller a file of its own, so that a container's writes stay out of the shared snapshot.
 */
#include "containers/busybox_image.h"

#include <fstream>

#include "platform/own_folder.h"
#include "registry/test_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// The apparent size only: blocks that were never written take no disk space. Copies have to keep
// the holes, or each would need the full size.
constexpr std::uint64_t kSnapshotSize = 549755813888;  // 512 GiB, sparse

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The order matters, because all images come from one root folder: each repack captures the folder
// as it is at that moment. Creating the device node below needs root.
void buildAndPush(const std::string& host, const fs::path& work) {
  const BusyboxBundle box =
      startBusyboxBundle(work, "box",
                         {"sh", "httpd", "sleep", "cat", "dd", "echo", "grep", "wget", "touch", "ls", "true", "id",
                          "hostname", "trap", "test", "mkdir", "rm", "yes", "mkfifo", "truncate"});
  const std::string& layout = box.layout;
  const std::string& image = box.image;
  const auto& bundle = box.bundle;
  const auto rootfs = box.rootfs();
  // www has 33 as its primary group here and is also listed under staff in the group file, so a
  // lookup of its groups finds 50 as well.
  writeText(rootfs / "etc" / "passwd",
            "root:x:0:0:root:/root:/bin/sh\nwww:x:33:33:www:/www:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n");
  writeText(rootfs / "etc" / "group", "root:x:0:\nwww:x:33:\nstaff:x:50:www\nnogroup:x:65534:\n");
  writeText(rootfs / "etc" / "hosts", "# image hosts\n");
  writeText(rootfs / "www" / "index.html", "hello from busybox\n");
  fs::create_directories(rootfs / "tmp");
  // Mode 1777, set explicitly because the mode of a newly created folder is cut down by the umask.
  fs::permissions(rootfs / "tmp", fs::perms::all | fs::perms::sticky_bit);
  runChecked({"umoci", "repack", "--image", image, bundle.string()});
  runChecked({"umoci", "config", "--image", image, "--os", "linux", "--architecture",
              runtime::Platform::host().architecture, "--config.cmd", "sh", "--config.env", "PATH=/bin",
              "--config.workingdir", "/www"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + image,
              "docker://" + host + "/box:latest"});
  // The same image under the name the fixture catalog's templates use.
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + image,
              "docker://" + host + "/library/busybox:1.35"});

  // The same root with a User in the configuration: its start reads
  // /etc/passwd.
  const auto withUser = layout + ":user";
  // Writes the changed configuration under a new tag and leaves the first one without a User. The
  // command, environment and working folder carry over.
  runChecked({"umoci", "config", "--image", image, "--tag", "user", "--config.user", "www"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + withUser,
              "docker://" + host + "/library/busybox-user:1"});

  // /etc/passwd as the character device of /dev/zero, and a User to look up.
  const auto devicePasswd = layout + ":devpasswd";
  // The regular file has to go first, as mknod does not replace an existing path. The images
  // pushed above keep their normal passwd file.
  fs::remove(rootfs / "etc" / "passwd");
  runChecked({"mknod", "-m", "0644", (rootfs / "etc" / "passwd").string(), "c", "1", "5"});
  runChecked({"umoci", "repack", "--image", devicePasswd, bundle.string()});
  // This tag is repacked from the bundle and not derived from the configured image, so platform,
  // command and environment are given again.
  runChecked({"umoci", "config", "--image", devicePasswd, "--os", "linux", "--architecture",
              runtime::Platform::host().architecture, "--config.cmd", "sh", "--config.env", "PATH=/bin",
              "--config.workingdir", "/www", "--config.user", "4242"});
  runChecked({"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + devicePasswd,
              "docker://" + host + "/library/busybox-devpasswd:1"});
}

// A folder removed with everything in it when the test binary exits.
struct FolderRemovedAtExit {
  fs::path path;
  ~FolderRemovedAtExit() {
    std::error_code error;
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the process.
    fs::remove_all(path, error);
  }
};

}  // namespace

const BusyboxImage& busyboxImage() {
  // Statics are destroyed in reverse order: the image with its store and record, then the folder,
  // then the registry. The image's initializer uses the other two, so they must stay declared
  // before it.
  static TestRegistry registry;
  static const FolderRemovedAtExit folder{makeTemporaryFolder("mirn-busybox")};
  // If a step throws, the image counts as not initialized and the next call runs the lambda again,
  // with the same registry and folder.
  static const BusyboxImage image = [] {
    const auto& work = folder.path;
    buildAndPush(registry.host(), work);
    BusyboxImage built;
    built.storeRoot = work / "images";
    built.registryHost = registry.host();
    built.reference = registry.host() + "/box:latest";
    built.store = std::make_shared<runtime::OciImageStore>(
        built.storeRoot, std::make_shared<runtime::ContentStore>(built.storeRoot / "content"));
    built.record = std::make_unique<runtime::ImageRecord>(built.store->pull(built.reference, std::nullopt, true));
    built.snapshot = work / "snapshot";
    // Writes the file that built.snapshot names: the entry "snapshot" inside the work folder.
    runtime::Ext4Unpacker(kSnapshotSize).unpack(*built.record, runtime::Platform::host(), OwnFolder::resolve(work),
                                                 "snapshot");
    return built;
  }();
  return image;
}

void copySnapshot(const fs::path& destination) {
  fs::create_directories(destination.parent_path());
  runChecked({"cp", "--sparse=always", busyboxImage().snapshot.string(), destination.string()});
}

}  // namespace mirn::testing
