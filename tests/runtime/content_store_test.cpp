// The content store on a real folder: only checked blobs appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/uuid.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

// Each test works in a folder of its own under the temp directory, with a random UUID in its name,
// so runs side by side do not share blobs. SetUp only picks the name; the tests build a
// ContentStore on it.
class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::filesystem::temp_directory_path() / ("mirn-content-" + Uuid::random().text()); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(ContentStoreTest, StoresCheckedBlobsUnderTheirDigest) {
  ContentStore store(root_);
  const std::string bytes = "layer bytes";
  const auto digest = Sha256::of(bytes);
  store.write(bytes, digest);
  EXPECT_TRUE(store.contains(digest));
  EXPECT_EQ(store.read(digest, bytes.size()), bytes);
  // A digest reads "sha256:" and then the hex text; dropping those 7 characters leaves the blob's
  // file name.
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "blobs" / "sha256" / digest.substr(7)));
}

// `blobs/` swapped for a link to a folder elsewhere: the blob is never
// published through it, and a store opened over it refuses it.
TEST_F(ContentStoreTest, ALinkBelowTheStoreIsNeverFollowed) {
  ContentStore store(root_);
  // A sibling of `root_`, not a folder below it, so TearDown does not reach it and the test
  // removes it itself.
  const std::filesystem::path outside = root_.string() + "-outside";
  std::filesystem::create_directories(outside);
  std::filesystem::rename(root_ / "blobs", root_ / "blobs.kept");
  std::filesystem::create_directory_symlink(outside, root_ / "blobs");
  const std::string bytes = "layer bytes";
  // Only the root is made canonical; `blobs` is appended afterwards, so the expected text names
  // the link and not the folder it leads to.
  const std::string named = (std::filesystem::canonical(root_) / "blobs").string() + " is a symbolic link, not a folder";
  try {
    store.write(bytes, Sha256::of(bytes));
    // ADD_FAILURE lets the test go on, where FAIL would return before the checks below and the
    // removal of `outside`.
    ADD_FAILURE() << "the link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), named);
  }
  // A link in the way is an error, not a plain "no such blob".
  EXPECT_THROW(store.contains(Sha256::of(bytes)), std::system_error);
  EXPECT_THROW(ContentStore{root_}, std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "ingest"));
  std::filesystem::remove_all(outside);
}

struct BadBlob {
  std::string name;
  std::string bytes;
  // Passed to the store apart from the bytes, so a case can state a size its bytes do not have.
  std::int64_t declaredSize;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadBlob.
void PrintTo(const BadBlob& value, std::ostream* out) { *out << value.name; }


class ContentStoreRefusalTest : public ContentStoreTest, public ::testing::WithParamInterface<BadBlob> {};

TEST_P(ContentStoreRefusalTest, RefusesAndLeavesNothing) {
  ContentStore store(root_);
  const std::string expected = "the real bytes";
  const auto digest = Sha256::of(expected);
  EXPECT_THROW(store.write(GetParam().bytes, digest, GetParam().declaredSize), RuntimeError);
  EXPECT_FALSE(store.contains(digest));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "ingest"));
}

// The expected text has 14 bytes. "the fake bytes" has 14 too, so only its digest can give it
// away; the other two have 8 and 15 bytes against the declared 14.
INSTANTIATE_TEST_SUITE_P(Cases, ContentStoreRefusalTest,
                         ::testing::Values(BadBlob{"OtherBytes", "the fake bytes", 14},
                                           BadBlob{"Shorter", "the real", 14},
                                           BadBlob{"Longer", "the real bytes!", 14}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ContentStoreTest, ADigestNeverNamesAPathOutside) {
  ContentStore store(root_);
  EXPECT_THROW(store.contains("sha256:../../../etc/passwd"), RuntimeError);
  EXPECT_THROW(store.read("sha256:" + std::string(64, 'a'), 1024), RuntimeError);
}

TEST_F(ContentStoreTest, AReadStopsAtItsBound) {
  ContentStore store(root_);
  const std::string bytes(1000, 'x');
  const auto digest = Sha256::of(bytes);
  store.write(bytes, digest);
  try {
    // One byte below the blob's 1000. The first test reads with a bound equal to the size, so the
    // bound itself is still allowed.
    store.read(digest, bytes.size() - 1);
    FAIL() << "a blob beyond the bound was read";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::invalidArgument);
    EXPECT_NE(std::string(error.what()).find("is larger than 999 bytes"), std::string::npos) << error.what();
  }
  try {
    // Well formed but never written, so the answer is notFound and not invalidArgument.
    store.read("sha256:" + std::string(64, 'b'), 1024);
    FAIL() << "a missing blob was read";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::notFound);
  }
}

}  // namespace
}  // namespace mirn::runtime
