/*
 * Checks that a complaint from the protobuf runtime reaches stderr through the program's own
 * logger.
 */
#include "wire/protobuf_logging.h"

#include "hex.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ProtobufLogging, RuntimeComplaintsGoThroughTheLogger) {
  // A level set in the environment could otherwise filter out the expected line.
  unsetenv("MIRN_LOG_LEVEL");
  mirn::wire::routeProtobufLogging();
  ::testing::internal::CaptureStderr();
  vantorell::engine::v1::StartInstanceRequest request;
  // Field 1 holds the single byte ff, which is not valid UTF-8, so parsing fails and the runtime
  // complains.
  EXPECT_FALSE(request.ParseFromString(mirn::wire::testing::bytesFromHex("0a 01 ff")));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" error software.quorvantic.Mirn/protobuf: "), std::string::npos) << out;
  EXPECT_NE(out.find("UTF-8"), std::string::npos) << out;
}

}  // namespace
