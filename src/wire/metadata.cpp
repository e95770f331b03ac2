/*
 * Checks outgoing metadata entries against gRPC's rules for keys and values, and copies received
 * metadata into the ordered list type. The check only reports a reason as text; refusing the entry
 * is left to the caller.
 */
#include "wire/metadata.h"

#include <algorithm>

namespace mirn::wire {
namespace {

// Uppercase letters are refused, not lowered, so "Trace" is an invalid key.
bool isKeyCharacter(const char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Accepts space (0x20) to '~' (0x7e), so tabs and line breaks fail. Bytes from 0x80 up fail
// whether char is signed or not: as negatives they miss the lower bound, otherwise the upper one.
bool isPrintable(const char c) { return c >= 0x20 && c <= 0x7e; }

// The size test has to come first: for the key "id", 2 - 4 would wrap to a huge offset and substr
// would throw.
bool isBinaryKey(const std::string_view key) {
  constexpr std::string_view suffix = "-bin";
  return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
}

}  // namespace

// The empty key needs its own test because all_of is true for an empty range. For the same reason
// an empty value passes. The value bytes 0x00 0xff are accepted under "trace-bin" but refused
// under "trace".
std::optional<std::string> invalidMetadataReason(const std::string_view key, const std::string_view value) {
  if (key.empty()) return "Metadata key \"\" is empty.";
  if (!std::all_of(key.begin(), key.end(), isKeyCharacter)) {
    return "Metadata key \"" + std::string(key) + "\" may hold only a-z, 0-9, '-', '_' and '.'.";
  }
  if (!isBinaryKey(key) && !std::all_of(value.begin(), value.end(), isPrintable)) {
    return "Metadata value under \"" + std::string(key) +
           "\" holds a byte that is not printable ASCII; binary values need a key ending in \"-bin\".";
  }
  return std::nullopt;
}

// The string_refs only point into memory that gRPC owns, so each key and value is copied and the
// result can outlive the call. Copying by size keeps zero bytes in "-bin" values. A repeated key
// gives one pair per value.
Metadata metadataFrom(const std::multimap<grpc::string_ref, grpc::string_ref>& received) {
  Metadata metadata;
  metadata.reserve(received.size());
  for (const auto& [key, value] : received) {
    metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

}  // namespace mirn::wire
