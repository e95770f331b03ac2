/*
 * Checks how the instance id bytes of an install request become a Uuid and back. Reading has three
 * outcomes by length: none gives a new random id, sixteen are taken as they stand, and the other
 * lengths tried raise an error. The last test joins both directions and pins the encoded bytes as
 * well.
 */
#include "wire/install_instance_id.h"

#include "models/uuid_data.h"

#include "hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace engine = vantorell::engine::v1;
using mirn::Uuid;
using mirn::wire::installInstanceId;
using mirn::wire::setInstallInstanceId;
using mirn::wire::testing::bytesFromHex;

TEST(InstallInstanceId, EmptyGivesAFreshVersion4Uuid) {
  const engine::InstallInstanceRequest request;
  const Uuid first = installInstanceId(request);
  const Uuid second = installInstanceId(request);
  EXPECT_NE(first, second);
  // The high half of byte 6 holds the UUID version. The top two bits of byte 8 hold the variant,
  // which must be binary 10, hence the mask 0xc0 and the result 0x80.
  EXPECT_EQ(first.bytes()[6] >> 4, 4);
  EXPECT_EQ(first.bytes()[8] & 0xc0, 0x80);
}

TEST(InstallInstanceId, SixteenBytesGiveTheUpperCaseText) {
  engine::InstallInstanceRequest request;
  request.set_instance_id(bytesFromHex("12 34 56 78 9a bc de f0 0f ed cb a9 87 65 43 21"));
  EXPECT_EQ(installInstanceId(request).text(), "12345678-9ABC-DEF0-0FED-CBA987654321");
}

TEST(InstallInstanceId, OtherLengthsAreRefusedWithTheLength) {
  // 15 and 17 sit right beside the accepted length, and 32 is the length an id would have as
  // undashed hexadecimal text.
  for (const std::size_t length : {1U, 15U, 17U, 32U}) {
    engine::InstallInstanceRequest request;
    request.set_instance_id(std::string(length, '\x01'));
    try {
      installInstanceId(request);
      ADD_FAILURE() << length << " bytes were accepted";
    } catch (const mirn::InvalidUUIDBytesError& error) {
      EXPECT_EQ(error.what(), "Invalid UUID bytes (length: " + std::to_string(length) +
                                  ") from source: unknown");
    }
  }
}

TEST(InstallInstanceId, WrittenIdReadsBackAndEncodesAsSixteenBytes) {
  const Uuid id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  engine::InstallInstanceRequest request;
  setInstallInstanceId(request, id);
  // 0x32 is the tag of field 6 with a length prefix (6 * 8 + 2 = 50), and 0x10 is the length 16.
  EXPECT_EQ(request.SerializeAsString(),
            bytesFromHex("32 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"));
  EXPECT_EQ(installInstanceId(request), id);
}

}  // namespace
