// Short names for the generated wire packages used by the conversions.
#pragma once

#include "vantorell/catalog/v1/catalog.pb.h"
#include "vantorell/engine/v1/engine.pb.h"

namespace mirn::wire {
namespace v1 = ::vantorell::engine::v1;
namespace catalog_v1 = ::vantorell::catalog::v1;
}  // namespace mirn::wire
