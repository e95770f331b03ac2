/*
 * Reads typed values out of a tree of YAML nodes and builds such a tree from typed values. A
 * decoder wraps one node and hands out decoders for its children, each with a longer coding path
 * and the same date strategy. An encoder writes into a node that its creator owns, and its child
 * encoders write straight into that node's entries or items. Both hold references, so the tree
 * must outlive them.
 */
#include "platform/yaml/yaml_coding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/decimal_integer.h"
#include "platform/iso8601.h"
#include "platform/yaml/scalars.h"
#include "platform/yaml/timestamp.h"

namespace mirn {

namespace {

bool isPlain(const yaml::Node& node) {
  return node.isScalar() && node.style() == yaml::ScalarStyle::plain;
}

std::optional<std::int64_t> plainInteger(const yaml::Node& node) {
  if (!isPlain(node)) return std::nullopt;
  return parseDecimalInteger(node.text());
}

std::optional<bool> plainBoolean(const yaml::Node& node) {
  if (!isPlain(node)) return std::nullopt;
  if (node.text() == "true") return true;
  if (node.text() == "false") return false;
  return std::nullopt;
}

std::size_t countDigits(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at - from;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, scanned once from left
// to right: the text may be a hostile scalar of any length.
bool isDecimalNumber(std::string_view text) {
  // For "-1.5e3" the sign puts `at` at 1, the whole part at 2, the fraction at 4 and the "e" at 5;
  // the one exponent digit then ends at 6, the size of the text.
  std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const std::size_t whole = countDigits(text, at);
  at += whole;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = countDigits(text, at + 1);
    // One side of the dot may lack digits, not both: "5." and ".5" pass, "." fails.
    if (whole == 0 && fraction == 0) return false;
    at += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (at == text.size()) return true;
  if (text[at] != 'e' && text[at] != 'E') return false;
  ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t exponent = countDigits(text, at);
  return exponent > 0 && at + exponent == text.size();
}

std::optional<double> plainDouble(const yaml::Node& node) {
  if (!isPlain(node)) return std::nullopt;
  const std::string& text = node.text();
  if (text == ".inf" || text == "+.inf") return std::numeric_limits<double>::infinity();
  if (text == "-.inf") return -std::numeric_limits<double>::infinity();
  if (text == ".nan") return std::numeric_limits<double>::quiet_NaN();
  // The scan must come before from_chars, which would also take "inf" and "nan" without the dot;
  // those are texts here. It also rules out an empty text, so front() below is valid.
  if (!isDecimalNumber(text)) return std::nullopt;
  // from_chars accepts a leading minus but no plus.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  // A well-formed number can still be out of range: "1e999" sets the error and gives no value.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

YamlDecoder::YamlDecoder(const yaml::Node& node, std::string codingPath, DateStrategy dates)
    : node_(node), path_(std::move(codingPath)), dates_(dates) {}

std::unique_ptr<Decoder> YamlDecoder::childIfPresent(std::string_view key) const {
  if (!node_.isMapping()) failTypeMismatch("a dictionary");
  const yaml::Node* child = node_.find(key);
  if (!child || yaml::isNull(*child)) return nullptr;
  return std::make_unique<YamlDecoder>(*child, codingPathAppendingKey(path_, key), dates_);
}

// Unlike childIfPresent, this counts a key whose value is null, and answers false instead of
// failing when the node is not a mapping.
bool YamlDecoder::containsKey(std::string_view key) const { return node_.isMapping() && node_.find(key); }

std::vector<std::string> YamlDecoder::keys() const {
  if (!node_.isMapping()) failTypeMismatch("a dictionary");
  std::vector<std::string> result;
  for (const auto& entry : node_.entries()) result.push_back(entry.key);
  return result;
}

std::vector<std::unique_ptr<Decoder>> YamlDecoder::elements() const {
  if (!node_.isSequence()) failTypeMismatch("an array");
  std::vector<std::unique_ptr<Decoder>> result;
  for (std::size_t i = 0; i < node_.items().size(); ++i) {
    result.push_back(std::make_unique<YamlDecoder>(node_.items()[i], codingPathAppendingIndex(path_, i), dates_));
  }
  return result;
}

std::string YamlDecoder::decodeText() const {
  if (!node_.isScalar() || isNull()) failTypeMismatch("a string");
  return node_.text();
}

std::int64_t YamlDecoder::decodeInt64() const {
  if (const auto value = plainInteger(node_)) return *value;
  failTypeMismatch("a signed 64-bit integer");
}

std::uint64_t YamlDecoder::decodeUInt64() const {
  if (isPlain(node_) && !node_.text().empty() && node_.text().front() != '-') {
    const std::string& text = node_.text();
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // An overflow such as 18446744073709551616 sets the error, and "0x1F" stops after the "0",
    // short of the end; both are refused.
    if (error == std::errc{} && end == text.data() + text.size() && first != end) return value;
  }
  failTypeMismatch("an unsigned 64-bit integer");
}

double YamlDecoder::decodeDouble() const {
  if (const auto value = plainDouble(node_)) return *value;
  failTypeMismatch("a number");
}

bool YamlDecoder::decodeBool() const {
  if (const auto value = plainBoolean(node_)) return *value;
  failTypeMismatch("a boolean");
}

Date YamlDecoder::decodeDate() const {
  // Seconds must be a plain number; the other strategies go through decodeText, so a quoted
  // timestamp is read as well as a plain one.
  if (dates_ == DateStrategy::secondsSince1970) return dateFromSeconds(decodeDouble());
  return dateFromDateTimeText(decodeText(), dates_ == DateStrategy::yamlTimestamp
                                                ? "Expected a YAML timestamp."
                                                : "Expected date string to be ISO8601-formatted.");
}

// Uses the same helpers as decoding, so a quoted "true" or a plain "yes" is called a string.
std::string YamlDecoder::describeNode() const {
  if (node_.isMapping()) return "a dictionary";
  if (node_.isSequence()) return "an array";
  if (isNull()) return "null";
  if (plainBoolean(node_)) return "a boolean";
  if (plainDouble(node_)) return "a number";
  return "a string";
}

// Asking again for a key gives an encoder on the value already there, without a second entry. The
// encoder refers into this node, so it must not be used once the node is given other content.
std::unique_ptr<Encoder> YamlEncoder::child(std::string_view key) {
  encodeEmptyMapping();
  yaml::Node* existing = node_.find(key);
  if (!existing) {
    node_.set(std::string(key), yaml::Node::null());
    // Relies on set() appending a key that was missing, which makes the last entry the new one.
    existing = &node_.entries().back().value;
  }
  return std::make_unique<YamlEncoder>(*existing, dates_);
}

std::unique_ptr<Encoder> YamlEncoder::appendElement() {
  encodeEmptyList();
  // The element stays null if its encoder is never used.
  node_.items().push_back(yaml::Node::null());
  return std::make_unique<YamlEncoder>(node_.items().back(), dates_);
}

void YamlEncoder::encodeEmptyMapping() {
  // A node that is already a mapping keeps its entries, which lets child() call this for every
  // key; any other content is dropped.
  if (!node_.isMapping()) node_ = yaml::Node::mapping();
}

void YamlEncoder::encodeEmptyList() {
  if (!node_.isSequence()) node_ = yaml::Node::sequence();
}

void YamlEncoder::encodeNull() { node_ = yaml::Node::null(); }

void YamlEncoder::encodeText(std::string_view value) { node_ = yaml::textScalar(value); }

void YamlEncoder::encodeInt64(std::int64_t value) { node_ = yaml::Node::scalar(std::to_string(value)); }

void YamlEncoder::encodeUInt64(std::uint64_t value) { node_ = yaml::Node::scalar(std::to_string(value)); }

void YamlEncoder::encodeDouble(double value) {
  if (std::isnan(value)) {
    node_ = yaml::Node::scalar(".nan");
  } else if (std::isinf(value)) {
    node_ = yaml::Node::scalar(value > 0 ? ".inf" : "-.inf");
  } else {
    char buffer[64];
    // Gives the shortest text that reads back as the same double, at most 24 characters, so the
    // buffer suffices. A whole value has no dot: 3.0 becomes "3".
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    node_ = yaml::Node::scalar(std::string(buffer, end));
  }
}

void YamlEncoder::encodeBool(bool value) { node_ = yaml::Node::scalar(value ? "true" : "false"); }

void YamlEncoder::encodeDate(Date value) {
  switch (dates_) {
    case DateStrategy::secondsSince1970: encodeDouble(secondsSince1970(value)); return;
    // encodeText double quotes a text like "2024-01-01T00:00:00Z", because it would resolve to a
    // timestamp; the YAML strategy below builds the scalar directly to leave it unquoted.
    case DateStrategy::iso8601: encodeText(formatIso8601(value)); return;
    case DateStrategy::yamlTimestamp: node_ = yaml::Node::scalar(yaml::formatTimestamp(value)); return;
  }
}

yaml::Node parseYamlDocument(std::string_view text) {
  try {
    if (auto root = yaml::parse(text)) return std::move(*root);
    return yaml::Node::scalar("");
  } catch (const yaml::YamlError& error) {
    // Only YamlError is translated, so callers see syntax errors and passed bounds as DecodeError;
    // other exceptions pass through unchanged.
    throw DecodeError(DecodeErrorKind::dataCorrupted, "", "The given data was not valid YAML. " + std::string(error.what()));
  }
}

}  // namespace mirn
