/*
 * Converts between the raw bytes of an install request's instance_id field and a Uuid, in both
 * directions.
 */
#include "wire/install_instance_id.h"

#include "models/uuid_data.h"

#include <cstdint>
#include <span>

namespace mirn::wire {

// With an empty field each call makes a different random id, so call it once per request and keep
// the result.
Uuid installInstanceId(const vantorell::engine::v1::InstallInstanceRequest& request) {
  const std::string& bytes = request.instance_id();
  if (bytes.empty()) {
    return Uuid::random();
  }
  // Protobuf holds bytes fields in a std::string of char, hence the cast. The span only borrows
  // the request's memory. A wrong length, such as 15 bytes, is not caught here but makes
  // uuidFromData throw.
  return uuidFromData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The string is built from an iterator range, so zero bytes inside the id are kept and do not cut
// it short.
void setInstallInstanceId(vantorell::engine::v1::InstallInstanceRequest& request, const Uuid& id) {
  const Uuid::Bytes& bytes = id.bytes();
  request.set_instance_id(std::string(bytes.begin(), bytes.end()));
}

}  // namespace mirn::wire
