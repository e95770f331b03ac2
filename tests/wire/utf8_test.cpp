// String fields must hold valid UTF-8 to decode, so text from outside goes
// through the lossy decoder before it is put on the wire.
#include "platform/unicode.h"

#include "hex.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace engine = vantorell::engine::v1;
using mirn::wire::testing::bytesFromHex;

TEST(WireUtf8, InvalidUtf8InAStringFailsToDecode) {
  engine::StartInstanceRequest request;
  EXPECT_FALSE(request.ParseFromString(bytesFromHex("0a 01 ff")));
}

TEST(WireUtf8, LossilyDecodedTextAlwaysDecodes) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"lone byte", "\xff"},
      {"truncated", "ab\xE2\x82"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80\xED\xBF\xBF"},
      {"first half of a split sequence", "out " + emoji.substr(0, 2)},
      {"second half of a split sequence", emoji.substr(2) + " put"},
  };
  for (const auto& c : cases) {
    engine::ExecResponse response;
    response.set_stdout(mirn::decodeUtf8Lossily(c.text));
    engine::ExecResponse decoded;
    EXPECT_TRUE(decoded.ParseFromString(response.SerializeAsString())) << c.what;
    EXPECT_EQ(decoded.stdout(), response.stdout()) << c.what;
  }
}

}  // namespace
