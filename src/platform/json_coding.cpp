/*
 * Reads and writes values through JSON trees, one small decoder or encoder per node. Both hold a
 * reference into a tree owned elsewhere, so that tree must outlive them and their children. A
 * decoder hands out children that carry the path to their node and the date strategy; an encoder
 * makes the slot for a child first and lets the child fill it. parseJson and writeJson stand at
 * the ends, between text and tree.
 */
#include "platform/json_coding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/iso8601.h"

namespace mirn {

namespace {

// -2^63 and 2^63 exactly: the bounds of a float that converts to int64.
constexpr double kInt64Low = -9223372036854775808.0;
// These upper bounds are exclusive. The largest int64, 2^63 - 1, has no exact double and would
// round up to 2^63, so a "<=" against it would let through a value whose conversion is undefined.
constexpr double kInt64High = 9223372036854775808.0;
constexpr double kUInt64High = 18446744073709551616.0;

bool isIntegral(double value) { return std::isfinite(value) && std::trunc(value) == value; }

// An ordered_json object keeps its keys in the order of insertion, so inserting them sorted is
// what sorts the output. Keys compare byte by byte; arrays keep their order, but objects inside
// them are sorted too.
Json sortedKeysCopy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    Json result = Json::object();
    for (const auto& key : keys) result[key] = sortedKeysCopy(value.at(key));
    return result;
  }
  if (value.is_array()) {
    Json result = Json::array();
    for (const auto& element : value) result.push_back(sortedKeysCopy(element));
    return result;
  }
  return value;
}

}  // namespace

JsonDecoder::JsonDecoder(const Json& node, std::string codingPath, DateStrategy dates)
    : node_(node), path_(std::move(codingPath)), dates_(dates) {}

std::unique_ptr<Decoder> JsonDecoder::childIfPresent(std::string_view key) const {
  if (!node_.is_object()) failTypeMismatch("a dictionary");
  const auto found = node_.find(key);
  // A missing key and an explicit null both give no child. containsKey tells them apart, as it
  // counts a key whose value is null.
  if (found == node_.end() || found->is_null()) return nullptr;
  return std::make_unique<JsonDecoder>(*found, codingPathAppendingKey(path_, key), dates_);
}

bool JsonDecoder::containsKey(std::string_view key) const {
  return node_.is_object() && node_.find(key) != node_.end();
}

std::vector<std::string> JsonDecoder::keys() const {
  if (!node_.is_object()) failTypeMismatch("a dictionary");
  std::vector<std::string> result;
  for (const auto& item : node_.items()) result.push_back(item.key());
  return result;
}

std::vector<std::unique_ptr<Decoder>> JsonDecoder::elements() const {
  if (!node_.is_array()) failTypeMismatch("an array");
  std::vector<std::unique_ptr<Decoder>> result;
  for (std::size_t i = 0; i < node_.size(); ++i) {
    result.push_back(std::make_unique<JsonDecoder>(node_[i], codingPathAppendingIndex(path_, i), dates_));
  }
  return result;
}

std::string JsonDecoder::decodeText() const {
  if (!node_.is_string()) failTypeMismatch("a string");
  return node_.get<std::string>();
}

std::int64_t JsonDecoder::decodeInt64() const {
  // The library's is_number_integer is true for unsigned numbers as well, so those are left to the
  // next branch, where the upper bound is checked.
  if (node_.is_number_integer() && !node_.is_number_unsigned()) return node_.get<std::int64_t>();
  if (node_.is_number_unsigned()) {
    const auto value = node_.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  if (node_.is_number_float()) {
    const double value = node_.get<double>();
    // 3.0 and 1e3 are taken as 3 and 1000, while 3.5 is refused. The range test must come before
    // the cast, which is undefined for a double out of range.
    if (isIntegral(value) && value >= kInt64Low && value < kInt64High) return static_cast<std::int64_t>(value);
  }
  failTypeMismatch("a signed 64-bit integer");
}

std::uint64_t JsonDecoder::decodeUInt64() const {
  if (node_.is_number_unsigned()) return node_.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but encodeInt64 stores signed ones, so a
  // tree that never went through text can hold a 5 of either kind.
  if (node_.is_number_integer()) {
    const auto value = node_.get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  if (node_.is_number_float()) {
    const double value = node_.get<double>();
    if (isIntegral(value) && value >= 0 && value < kUInt64High) return static_cast<std::uint64_t>(value);
  }
  failTypeMismatch("an unsigned 64-bit integer");
}

double JsonDecoder::decodeDouble() const {
  // Integers are converted too; beyond 2^53 they may lose their last digits.
  if (!node_.is_number()) failTypeMismatch("a number");
  return node_.get<double>();
}

bool JsonDecoder::decodeBool() const {
  if (!node_.is_boolean()) failTypeMismatch("a boolean");
  return node_.get<bool>();
}

Date JsonDecoder::decodeDate() const {
  if (dates_ == DateStrategy::secondsSince1970) return dateFromSeconds(decodeDouble());
  return dateFromDateTimeText(decodeText(), "Expected date string to be ISO8601-formatted.");
}

std::string JsonDecoder::describeNode() const {
  switch (node_.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// Gives an encoder for the slot of `key`, made as null when absent; a node that is no object yet
// is replaced by an empty one. ordered_json keeps members in a vector, so adding another key may
// move them and leave earlier children with dangling references: finish one child before asking
// for the next.
std::unique_ptr<Encoder> JsonEncoder::child(std::string_view key) {
  if (!node_.is_object()) node_ = Json::object();
  return std::make_unique<JsonEncoder>(node_[std::string(key)], dates_);
}

std::unique_ptr<Encoder> JsonEncoder::appendElement() {
  if (!node_.is_array()) node_ = Json::array();
  // The null makes the slot that the new encoder refers to. A later append may move the elements,
  // so here too each one is finished before the next.
  node_.push_back(nullptr);
  return std::make_unique<JsonEncoder>(node_.back(), dates_);
}

void JsonEncoder::encodeEmptyMapping() {
  // Members already written stay: only a node of another kind is replaced.
  if (!node_.is_object()) node_ = Json::object();
}

void JsonEncoder::encodeEmptyList() {
  if (!node_.is_array()) node_ = Json::array();
}

void JsonEncoder::encodeDate(Date value) {
  if (dates_ == DateStrategy::secondsSince1970) {
    node_ = secondsSince1970(value);
  } else {
    // This form drops the fraction of a second, while the numeric one above keeps microseconds.
    node_ = formatIso8601(value);
  }
}

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    // A syntax error, and also a number beyond a double's range ("1e400"),
    // which the library reports as an out-of-range error of its own.
    throw DecodeError(DecodeErrorKind::dataCorrupted, "", "The given data was not valid JSON.");
  }
}

std::string writeJson(const Json& value, JsonWriteOptions options) {
  // The inner call leaves sortedKeys at its default of false, so the recursion ends after one
  // step.
  if (options.sortedKeys) return writeJson(sortedKeysCopy(value), {.pretty = options.pretty});
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing the write.
  return value.dump(options.pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mirn
