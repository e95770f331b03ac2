// A real image from the loopback registry through the snapshot store and the
// ext4 unpacker.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/snapshot_store.h"
#include "registry/ext4_inspector.h"
#include "registry/shared_registry.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn {
namespace {

TEST(SnapshotEndToEndTest, PulledImageBecomesACleanSnapshot) {
  const auto base = testing::makeTemporaryFolder("mirn-snapshot-e2e");
  runtime::OciImageStore images(base / "images", std::make_shared<runtime::ContentStore>(base / "images" / "content"));
  const auto record = images.pull(testing::sharedRegistry().reference("multi"), std::nullopt, true);

  asio::io_context context;
  SnapshotStore store(context.get_executor(), base / "support");
  auto snapshot = asio::co_spawn(context, store.getOrCreateSnapshot(record, runtime::Platform::host()), asio::use_future);
  // The coroutine makes progress only inside run(), which returns once no work is left. The future
  // is therefore ready when get() is called, and a failure inside the store is rethrown there
  // instead of being lost.
  context.run();
  const auto path = snapshot.get();

  // The snapshot's folder is named after the digest chosen for the host platform, so the lookup
  // here must use the same platform as the request above.
  EXPECT_EQ(path.parent_path().filename(), snapshotKey(record.descriptorFor(runtime::Platform::host()).digest));
  EXPECT_EQ(std::filesystem::file_size(path), SnapshotStore::kDeviceSize);
  const testing::Ext4Inspector image(path);
  EXPECT_EQ(image.fsckProblems(), "");
  EXPECT_EQ(image.read("/added/new.txt"), "added\n");
  // A finished snapshot has to leave no partial work behind in the ingest folder.
  EXPECT_TRUE(std::filesystem::is_empty(store.snapshotsDir() / "ingest"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace mirn
