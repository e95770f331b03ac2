// Custom metadata of a call: an ordered list of key/value pairs in which a key
// may repeat. Values under keys ending in "-bin" are raw bytes; every other
// value is printable ASCII text.
#pragma once

#include <grpcpp/support/string_ref.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirn::wire {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Why gRPC would refuse this entry, or nothing when it is valid. gRPC C++
// aborts the process on an invalid entry instead of failing the call, so
// every entry is checked before it reaches gRPC.
std::optional<std::string> invalidMetadataReason(std::string_view key, std::string_view value);

// The metadata gRPC received, in its order (sorted by key, arrival order per key).
Metadata metadataFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& received);

}  // namespace mirn::wire
