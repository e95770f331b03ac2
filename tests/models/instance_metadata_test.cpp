/*
 * Checks the JSON form of InstanceMetadata: exact output, required keys and the order of the
 * notice ids. metadataJson() assembles a document from kMembers and can leave one member out, so
 * one table serves both the valid case and the loop over missing keys.
 */
#include "models/instance_metadata.h"

#include <gtest/gtest.h>

#include <chrono>

#include "coding_test_support.h"

namespace mirn {
namespace {

using namespace std::chrono_literals;
using testing::decoded;
using testing::encoded;

// The same instant as the createdAt text in kMembers; the two must change together.
const Date kMetadataCreated = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 9h + 30min;

// Values are finished JSON text, quotes included, because metadataJson() inserts them unchanged.
// The size must match the rows, as missing rows would become empty pairs.
const std::array<std::pair<std::string_view, std::string_view>, 7> kMembers = {{
    {"id", R"("I-1")"},
    {"name", R"("Cloud")"},
    {"templateId", R"("nextcloud")"},
    {"templateVersion", R"("2.1.0")"},
    {"createdAt", R"("2025-03-01T09:30:00Z")"},
    {"autoStart", "true"},
    {"dismissedNoticeIds", R"(["b","a"])"},
}};

std::string metadataJson(std::string_view without = {}) {
  std::string json = "{";
  for (const auto& [key, value] : kMembers) {
    if (key == without) continue;
    // A length above 1 means a member already follows the brace, so the comma is right even when
    // the first member is left out.
    if (json.size() > 1) json += ",";
    json += "\"" + std::string(key) + "\":" + std::string(value);
  }
  return json + "}";
}

TEST(InstanceMetadata, DecodesAndWritesIdsSorted) {
  const auto metadata = decoded<InstanceMetadata>(metadataJson());
  EXPECT_EQ(metadata, (InstanceMetadata{"I-1", "Cloud", "nextcloud", "2.1.0", kMetadataCreated, true, {"a", "b"}}));
  const std::string json = encoded(metadata);
  EXPECT_EQ(json,
            R"({"id":"I-1","name":"Cloud","templateId":"nextcloud","templateVersion":"2.1.0",)"
            R"("createdAt":"2025-03-01T09:30:00Z","autoStart":true,"dismissedNoticeIds":["a","b"]})");
  EXPECT_EQ(decoded<InstanceMetadata>(json), metadata);
}

TEST(InstanceMetadata, EveryKeyIsRequired) {
  for (const auto& [key, value] : kMembers) {
    const auto error = testing::decodeFailure<InstanceMetadata>(metadataJson(key));
    ASSERT_TRUE(error.has_value()) << key;
    EXPECT_EQ(error->kind(), DecodeErrorKind::keyNotFound) << key;
    EXPECT_EQ(error->description(), "No value associated with key \"" + std::string(key) + "\".");
  }
}

TEST(InstanceMetadata, IdsAreWrittenInCodePointOrder) {
  // U+FFFD sorts before U+10000 by code point (not by UTF-16 units); a
  // decomposed é sorts where the precomposed one does; capitals first.
  const std::string replacement = "\xEF\xBF\xBD";
  // In UTF-16 this character starts with the unit D800, which is below FFFD, so comparing units
  // would swap the two.
  const std::string linearB = "\xF0\x90\x80\x80";
  const std::string decomposedE = "e\xCC\x81";
  const InstanceMetadata metadata{"I", "n", "t", "1", kMetadataCreated, false,
                                  {linearB, replacement, "api", "Web", decomposedE + "x", "f"}};
  const std::string json = encoded(metadata);
  const std::string ids = json.substr(json.find("\"dismissedNoticeIds\""));
  // Plain byte order would put the decomposed é before f, as e is 65 and f is 66 in hex. It is
  // compared as U+00E9 and so follows f, yet it is written with its original two code points.
  EXPECT_EQ(ids, R"("dismissedNoticeIds":["Web","api","f",")" + decomposedE + R"(x",")" + replacement + R"(",")" +
                     linearB + R"("]})");
}

}  // namespace
}  // namespace mirn
