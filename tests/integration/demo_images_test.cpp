// The demo's images as demo/build-images.sh pushes them, pulled from the
// loopback registry and unpacked as the engine does: made for this machine,
// with their scripts executable (init files could not carry that mode).
#include <gtest/gtest.h>

#include <string>

#include "platform/own_folder.h"
#include "platform/file_contents.h"
#include "registry/ext4_inspector.h"
#include "registry/shared_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

const std::filesystem::path kDemoFolder = MIRN_DEMO_FOLDER;

TEST(DemoImagesTest, BuiltForThisMachineWithTheirScriptsExecutable) {
  const std::string host = testing::sharedRegistry().registry.host();
  testing::runChecked({"bash", (kDemoFolder / "build-images.sh").string(), host});

  const auto base = testing::makeTemporaryFolder("mirn-demo-images");
  OciImageStore store(base / "images", std::make_shared<ContentStore>(base / "images" / "content"));
  struct Case {
    std::string repository;
    std::size_t layers;
    // A file of demo/images the image holds, and where.
    std::string source;
    std::string path;
  };
  for (const Case& c : {Case{"busybox", 1, "", ""},
                        Case{"notes-db", 2, "notes-db/kv-server", "/usr/local/bin/kv-server"},
                        Case{"notes-web", 2, "notes-web/index.cgi", "/www/cgi-bin/index.cgi"}}) {
    SCOPED_TRACE(c.repository);
    const auto record = store.pull(host + "/" + c.repository + ":1", std::nullopt, true);
    EXPECT_EQ(record.manifestFor(Platform::host()).layers.size(), c.layers);
    const auto snapshot = base / c.repository;
    Ext4Unpacker(1ull << 30).unpack(record, Platform::host(), OwnFolder::resolve(base), c.repository);

    const testing::Ext4Inspector image(snapshot);
    EXPECT_EQ(image.fsckProblems(), "");
    EXPECT_NE(image.stat("/bin/busybox").find("Mode:  0755"), std::string::npos);
    for (const char* applet : {"/bin/sh", "/bin/httpd", "/bin/nc", "/bin/sed"}) {
      EXPECT_NE(image.stat(applet).find("Fast link dest: \"busybox\""), std::string::npos) << applet;
    }
    if (c.source.empty()) continue;
    EXPECT_EQ(image.read(c.path), readFileContents(kDemoFolder / "images" / c.source));
    const auto script = image.stat(c.path);
    EXPECT_NE(script.find("Mode:  0755"), std::string::npos) << script;
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace mirn::runtime
