#pragma once

#include "platform/uuid.h"
#include "vantorell/engine/v1/lifecycle.pb.h"

namespace mirn::wire {

// The new instance's id that an install request asks for. Empty bytes ask for
// a fresh random UUID; 16 bytes are the UUID in text order; any other length
// throws InvalidUUIDBytesError, which reports the length.
Uuid installInstanceId(const vantorell::engine::v1::InstallInstanceRequest& request);

// Writes `id` into the request as its 16 raw bytes.
void setInstallInstanceId(vantorell::engine::v1::InstallInstanceRequest& request, const Uuid& id);

}  // namespace mirn::wire
