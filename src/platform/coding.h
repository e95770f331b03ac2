// The coding layer: one decode and one encode function per coded type, written
// against the abstract Decoder and Encoder below, serve every document format
// (JSON here, YAML in the compose library). A backend supplies the scalar rules
// and the tree; the generic reads below give every format the same meaning of
// "missing", "null", "required" and the same error paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirn {

using Date = std::chrono::system_clock::time_point;

// How timestamps are coded. The caller always chooses; there is no default.
enum class DateStrategy {
  secondsSince1970,  // a number of seconds since 1970-01-01T00:00:00Z, with fraction
  iso8601,           // an internet date-time text in UTC, written without fraction
  yamlTimestamp,     // a YAML timestamp scalar; the YAML backend gives it its meaning
};

enum class DecodeErrorKind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

// A failed decode. `description` is kept exactly as given, since callers match
// some of them; the coding path (for example "healthChecks[0].retries") names
// the node that failed.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(DecodeErrorKind kind, std::string codingPath, std::string description);

  DecodeErrorKind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

 private:
  DecodeErrorKind kind_;
  std::string codingPath_;
  std::string description_;
};

// The coding path of a key below `parent`, and of an element of a list.
std::string codingPathAppendingKey(std::string_view parent, std::string_view key);
std::string codingPathAppendingIndex(std::string_view parent, std::size_t index);

template <class T>
struct Coding;  // specialised per coded type: static T decode(const Decoder&); static void encode(Encoder&, const T&)

// One node of a document being decoded.
class Decoder {
 public:
  virtual ~Decoder() = default;

  virtual const std::string& codingPath() const = 0;
  virtual bool isNull() const = 0;

  // The value under `key` of this mapping, or null when the key is missing or
  // holds null: both mean absent. Fails with a type mismatch when this node
  // is not a mapping.
  virtual std::unique_ptr<Decoder> childIfPresent(std::string_view key) const = 0;
  // Whether the mapping holds `key`, null or not.
  virtual bool containsKey(std::string_view key) const = 0;
  // The keys of this mapping in document order.
  virtual std::vector<std::string> keys() const = 0;
  // The elements of this list, in order.
  virtual std::vector<std::unique_ptr<Decoder>> elements() const = 0;

  virtual std::string decodeText() const = 0;
  virtual std::int64_t decodeInt64() const = 0;
  virtual std::uint64_t decodeUInt64() const = 0;
  virtual double decodeDouble() const = 0;
  virtual bool decodeBool() const = 0;
  virtual Date decodeDate() const = 0;

  template <class T>
  T decodeValue() const {
    return Coding<T>::decode(*this);
  }

  // A required key: missing fails with key-not-found, null with value-not-found.
  template <class T>
  T decode(std::string_view key) const {
    return Coding<T>::decode(*requiredChild(key));
  }

  // An optional key: missing and null both give nothing.
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    const auto child = childIfPresent(key);
    if (!child) return std::nullopt;
    return Coding<T>::decode(*child);
  }

  std::unique_ptr<Decoder> requiredChild(std::string_view key) const;

  [[noreturn]] void fail(DecodeErrorKind kind, std::string description) const;
  [[noreturn]] void failCorrupted(std::string description) const {
    fail(DecodeErrorKind::dataCorrupted, std::move(description));
  }
  [[noreturn]] void failTypeMismatch(std::string_view expected) const;

 protected:
  // Describes the kind of value this node holds, for type-mismatch texts
  // ("a string", "a number", "null", ...).
  virtual std::string describeNode() const = 0;

  // The date of an internet date-time text: fails with `malformed` when the
  // text is not one, and with a text naming it when the date lies beyond
  // what a Date holds.
  Date dateFromDateTimeText(const std::string& text, std::string_view malformed) const;
  // The date of a number of seconds since 1970; fails beyond what a Date holds.
  Date dateFromSeconds(double seconds) const;
};

// One node of a document being written. Keys are written in call order.
class Encoder {
 public:
  virtual ~Encoder() = default;

  // Makes this node a mapping (if it is not one yet) and returns the node for `key`.
  virtual std::unique_ptr<Encoder> child(std::string_view key) = 0;
  // Makes this node a list (if it is not one yet) and returns a new last element.
  virtual std::unique_ptr<Encoder> appendElement() = 0;
  // Make this node an empty mapping or list, so empty collections are written.
  virtual void encodeEmptyMapping() = 0;
  virtual void encodeEmptyList() = 0;

  virtual void encodeNull() = 0;
  virtual void encodeText(std::string_view value) = 0;
  virtual void encodeInt64(std::int64_t value) = 0;
  virtual void encodeUInt64(std::uint64_t value) = 0;
  virtual void encodeDouble(double value) = 0;
  virtual void encodeBool(bool value) = 0;
  virtual void encodeDate(Date value) = 0;

  template <class T>
  void encodeValue(const T& value) {
    Coding<T>::encode(*this, value);
  }

  template <class T>
  void encode(std::string_view key, const T& value) {
    Coding<T>::encode(*child(key), value);
  }

  // Leaves the key out when the value is absent.
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
};

// Scalars.
template <>
struct Coding<std::string> {
  static std::string decode(const Decoder& d) { return d.decodeText(); }
  static void encode(Encoder& e, const std::string& v) { e.encodeText(v); }
};
template <>
struct Coding<bool> {
  static bool decode(const Decoder& d) { return d.decodeBool(); }
  static void encode(Encoder& e, bool v) { e.encodeBool(v); }
};
template <>
struct Coding<std::int64_t> {
  static std::int64_t decode(const Decoder& d) { return d.decodeInt64(); }
  static void encode(Encoder& e, std::int64_t v) { e.encodeInt64(v); }
};
template <>
struct Coding<std::uint64_t> {
  static std::uint64_t decode(const Decoder& d) { return d.decodeUInt64(); }
  static void encode(Encoder& e, std::uint64_t v) { e.encodeUInt64(v); }
};
template <>
struct Coding<double> {
  static double decode(const Decoder& d) { return d.decodeDouble(); }
  static void encode(Encoder& e, double v) { e.encodeDouble(v); }
};
template <>
struct Coding<Date> {
  static Date decode(const Decoder& d) { return d.decodeDate(); }
  static void encode(Encoder& e, Date v) { e.encodeDate(v); }
};

// Lists, sets (written in their own order) and text-keyed maps.
template <class T>
struct Coding<std::vector<T>> {
  static std::vector<T> decode(const Decoder& d) {
    std::vector<T> result;
    for (const auto& element : d.elements()) result.push_back(Coding<T>::decode(*element));
    return result;
  }
  static void encode(Encoder& e, const std::vector<T>& values) {
    e.encodeEmptyList();
    for (const auto& value : values) Coding<T>::encode(*e.appendElement(), value);
  }
};

template <class T>
struct Coding<std::set<T>> {
  static std::set<T> decode(const Decoder& d) {
    std::set<T> result;
    for (const auto& element : d.elements()) result.insert(Coding<T>::decode(*element));
    return result;
  }
  static void encode(Encoder& e, const std::set<T>& values) {
    e.encodeEmptyList();
    for (const auto& value : values) Coding<T>::encode(*e.appendElement(), value);
  }
};

template <class T>
struct Coding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Decoder& d) {
    std::map<std::string, T> result;
    for (const auto& key : d.keys()) result.insert_or_assign(key, Coding<T>::decode(*d.requiredChild(key)));
    return result;
  }
  static void encode(Encoder& e, const std::map<std::string, T>& values) {
    e.encodeEmptyMapping();
    for (const auto& [key, value] : values) Coding<T>::encode(*e.child(key), value);
  }
};

}  // namespace mirn
