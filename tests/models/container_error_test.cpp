/*
 * Checks that the ContainerError factories give the matching kind and an exact description, and
 * that a pull failure keeps both of its inputs readable. One table pairs a built error with the
 * expected kind and text, and a single loop compares them. The last test covers the size text of
 * ImageInfo, which does not depend on the errors.
 */
#include "models/container_error.h"
#include "models/image_info.h"

#include <gtest/gtest.h>

namespace mirn {
namespace {

// Rows with an empty argument fix that nothing is trimmed: pullFailed("r", "") must still end in a
// colon and a space.
TEST(ContainerError, Descriptions) {
  struct Case {
    ContainerError error;
    ContainerError::Kind kind;
    std::string description;
  };
  const Case cases[] = {
      {ContainerError::pullFailed("r", "u"), ContainerError::Kind::pullFailed, "Failed to pull image r: u"},
      {ContainerError::pullFailed("r", ""), ContainerError::Kind::pullFailed, "Failed to pull image r: "},
      {ContainerError::createFailed("web", "no space"), ContainerError::Kind::createFailed,
       "Failed to create container web: no space"},
      {ContainerError::startFailed("web", "x"), ContainerError::Kind::startFailed, "Failed to start container web: x"},
      {ContainerError::stopFailed("web", "x"), ContainerError::Kind::stopFailed, "Failed to stop container web: x"},
      {ContainerError::removeFailed("web", "x"), ContainerError::Kind::removeFailed,
       "Failed to remove container web: x"},
      {ContainerError::imageNotFound(""), ContainerError::Kind::imageNotFound, "Image not found: "},
      {ContainerError::instanceNotFound("abc"), ContainerError::Kind::instanceNotFound, "Instance not found: abc"},
      {ContainerError::templateNotFound("t"), ContainerError::Kind::templateNotFound, "Template not found: t"},
      {ContainerError::containerNotFound("c"), ContainerError::Kind::containerNotFound, "Container not found: c"},
      {ContainerError::networkError("down"), ContainerError::Kind::networkError, "Network error: down"},
      {ContainerError::volumeMountFailed("ro"), ContainerError::Kind::volumeMountFailed,
       "Failed to mount volume: ro"},
      {ContainerError::healthCheckFailed("web"), ContainerError::Kind::healthCheckFailed,
       "Health check failed for container: web"},
      {ContainerError::dependencyNotHealthy("db"), ContainerError::Kind::dependencyNotHealthy,
       "Dependency 'db' did not become healthy in time"},
      {ContainerError::invalidUserFormat("bob"), ContainerError::Kind::invalidUserFormat,
       "Invalid user format 'bob': expected numeric UID or UID:GID"},
      {ContainerError::installCancelled("i1"), ContainerError::Kind::installCancelled,
       "Installation cancelled for instance i1"},
      {ContainerError::entitlementMissing(), ContainerError::Kind::entitlementMissing,
       "Virtualization entitlement is missing. Please ensure the app is properly signed."},
      {ContainerError::unsupportedPlatform(), ContainerError::Kind::unsupportedPlatform,
       "Running containers requires Linux with crun or runc installed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // what() is held to the same text as errorDescription(), so the two must not drift apart.
    // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare
    // addresses.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

TEST(ContainerError, KeepsItsPayload) {
  const auto error = ContainerError::pullFailed("alpine:3", "timeout");
  // The description merges both values into one sentence, so code that needs the image or the
  // cause alone has to read them here.
  EXPECT_EQ(error.subject(), "alpine:3");
  EXPECT_EQ(error.underlying(), "timeout");
}

TEST(ImageInfo, FormattedSizeUsesDecimalUnits) {
  // Units step by 1000, not 1024: 1234567890 / 10^9 is 1.2346, cut to two decimals as 1.23. Steps
  // of 1024 would give about 1.15.
  EXPECT_EQ((ImageInfo{"r", "sha256:0", 1234567890, {}}.formattedSize()), "1.23 GB");
  // A negative size is shown as zero bytes, without a minus sign.
  EXPECT_EQ((ImageInfo{"r", "sha256:0", -1, {}}.formattedSize()), "0 bytes");
}

}  // namespace
}  // namespace mirn
