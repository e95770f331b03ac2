/*
 * Holds the format-independent part of decoding: building coding paths, insisting on required keys
 * and turning failures into DecodeErrors that carry a path. It relies on the backend's virtual
 * calls for the node's content and position.
 */
#include "platform/coding.h"

#include <cstdio>
#include <string>

#include "platform/iso8601.h"

namespace mirn {

namespace {

std::string composeWhat(const std::string& path, const std::string& description) {
  if (path.empty()) return description;
  return description + " (at " + path + ")";
}

}  // namespace

// The base is initialised before the members, so composeWhat reads both texts before they are
// moved from.
DecodeError::DecodeError(DecodeErrorKind kind, std::string codingPath, std::string description)
    : std::runtime_error(composeWhat(codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

// An empty parent adds no dot: "" and "ports" give "ports", and index 0 below that gives
// "ports[0]".
std::string codingPathAppendingKey(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

std::string codingPathAppendingIndex(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

// childIfPresent gives null for a missing key and for a null value; containsKey tells them apart.
// The null case reports the key's own path, the missing case that of the mapping, which the text
// completes with the key.
std::unique_ptr<Decoder> Decoder::requiredChild(std::string_view key) const {
  if (auto child = childIfPresent(key)) return child;
  if (containsKey(key)) {
    throw DecodeError(DecodeErrorKind::valueNotFound, codingPathAppendingKey(codingPath(), key),
                      "Expected a value but found null instead.");
  }
  throw DecodeError(DecodeErrorKind::keyNotFound, codingPath(),
                    "No value associated with key \"" + std::string(key) + "\".");
}

void Decoder::fail(DecodeErrorKind kind, std::string description) const {
  throw DecodeError(kind, codingPath(), std::move(description));
}

void Decoder::failTypeMismatch(std::string_view expected) const {
  // Null gets the same error kind here as in requiredChild, whatever type was expected.
  if (isNull()) {
    fail(DecodeErrorKind::valueNotFound, "Expected " + std::string(expected) + " but found null instead.");
  }
  fail(DecodeErrorKind::typeMismatch,
       "Expected to decode " + std::string(expected) + " but found " + describeNode() + " instead.");
}

Date Decoder::dateFromDateTimeText(const std::string& text, std::string_view malformed) const {
  const std::optional<Instant> instant = parseIso8601Instant(text);
  if (!instant) failCorrupted(std::string(malformed));
  if (const std::optional<Date> date = dateFromInstant(*instant)) return *date;
  failCorrupted("The date " + text + " is outside the range of a date.");
}

Date Decoder::dateFromSeconds(double seconds) const {
  if (const std::optional<Date> date = dateFromSecondsSince1970(seconds)) return *date;
  char shown[32];
  // 17 significant digits tell any two doubles apart, and the longest such text, 24 characters,
  // fits the buffer.
  std::snprintf(shown, sizeof shown, "%.17g", seconds);
  failCorrupted("The number of seconds " + std::string(shown) + " is outside the range of a date.");
}

}  // namespace mirn
