/*
 * Compares two protobuf messages through reflection, so one routine serves every message type.
 * messagesEqual walks the fields of the descriptor and sends each through the map, list or
 * singular path; these meet in valuesEqual, which compares one value and returns to messagesEqual
 * for nested messages. The first difference ends the walk. The inputs are only read, and no state
 * is kept between calls.
 */
#include "wire/wire_equals.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <unordered_map>

namespace mirn::wire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// One value of a field: the field itself when singular, or one element of a
// repeated field.
struct Slot {
  // Both are references, so a Slot must not outlive its message; here each is built for a single
  // comparison.
  const Message& message;
  const FieldDescriptor& field;
  int index;  // -1 for a singular field
};

// Takes the singular and the repeated getter of one type and picks by index: -1 calls GetInt32,
// while 2 calls GetRepeatedInt32 for the third element. T is deduced from both pointers, so
// getters of different types do not compile together.
template <typename T>
T read(const Slot& slot, T (Reflection::*singular)(const Message&, const FieldDescriptor*) const,
       T (Reflection::*element)(const Message&, const FieldDescriptor*, int) const) {
  const Reflection& reflection = *slot.message.GetReflection();
  return slot.index < 0 ? (reflection.*singular)(slot.message, &slot.field)
                        : (reflection.*element)(slot.message, &slot.field, slot.index);
}

// GetMessage has an extra factory parameter and returns a reference, so it does not fit the getter
// types `read` accepts.
const Message& readMessage(const Slot& slot) {
  const Reflection& reflection = *slot.message.GetReflection();
  return slot.index < 0 ? reflection.GetMessage(slot.message, &slot.field)
                        : reflection.GetRepeatedMessage(slot.message, &slot.field, slot.index);
}

bool messagesEqual(const Message& a, const Message& b);

// Only the type of a's field is examined, so both slots must name the same field.
bool valuesEqual(const Slot& a, const Slot& b) {
  switch (a.field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return read(a, &Reflection::GetInt32, &Reflection::GetRepeatedInt32) ==
             read(b, &Reflection::GetInt32, &Reflection::GetRepeatedInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return read(a, &Reflection::GetInt64, &Reflection::GetRepeatedInt64) ==
             read(b, &Reflection::GetInt64, &Reflection::GetRepeatedInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
      return read(a, &Reflection::GetUInt32, &Reflection::GetRepeatedUInt32) ==
             read(b, &Reflection::GetUInt32, &Reflection::GetRepeatedUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
      return read(a, &Reflection::GetUInt64, &Reflection::GetRepeatedUInt64) ==
             read(b, &Reflection::GetUInt64, &Reflection::GetRepeatedUInt64);
    // NaN differs from itself under ==, so a message holding one is unequal even to itself. The
    // same goes for floats.
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return read(a, &Reflection::GetDouble, &Reflection::GetRepeatedDouble) ==
             read(b, &Reflection::GetDouble, &Reflection::GetRepeatedDouble);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return read(a, &Reflection::GetFloat, &Reflection::GetRepeatedFloat) ==
             read(b, &Reflection::GetFloat, &Reflection::GetRepeatedFloat);
    case FieldDescriptor::CPPTYPE_BOOL:
      return read(a, &Reflection::GetBool, &Reflection::GetRepeatedBool) ==
             read(b, &Reflection::GetBool, &Reflection::GetRepeatedBool);
    case FieldDescriptor::CPPTYPE_ENUM:
      return read(a, &Reflection::GetEnumValue, &Reflection::GetRepeatedEnumValue) ==
             read(b, &Reflection::GetEnumValue, &Reflection::GetRepeatedEnumValue);
    // Covers `bytes` fields as well, which share this C++ type.
    case FieldDescriptor::CPPTYPE_STRING:
      return read(a, &Reflection::GetString, &Reflection::GetRepeatedString) ==
             read(b, &Reflection::GetString, &Reflection::GetRepeatedString);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messagesEqual(readMessage(a), readMessage(b));
  }
  return false;
}

// A text that identifies a map key: keys are integers, bools or strings.
std::string mapKeyText(const Message& entry) {
  const FieldDescriptor& key = *entry.GetDescriptor()->map_key();
  const Reflection& reflection = *entry.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection.GetString(entry, &key);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(reflection.GetInt32(entry, &key));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(reflection.GetInt64(entry, &key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(reflection.GetUInt32(entry, &key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(reflection.GetUInt64(entry, &key));
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection.GetBool(entry, &key) ? "true" : "false";
    default:
      return {};
  }
}

// Maps are equal when they hold the same keys with equal values, whatever
// order their entries happen to be in.
bool mapsEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
  // Reflection shows a map as a repeated field of entry messages. Using a's reflection on b relies
  // on the descriptor check in messagesEqual.
  const Reflection& reflection = *a.GetReflection();
  const int size = reflection.FieldSize(a, &field);
  if (size != reflection.FieldSize(b, &field)) {
    return false;
  }
  // Points into b's entries, which stay put because b is not modified. With equal sizes and unique
  // keys, finding each key of a in b is enough, and no pass the other way is needed: {x:1, y:2}
  // and {y:2, x:1} match both ways.
  std::unordered_map<std::string, const Message*> entriesOfB;
  for (int i = 0; i < size; ++i) {
    const Message& entry = reflection.GetRepeatedMessage(b, &field, i);
    entriesOfB.emplace(mapKeyText(entry), &entry);
  }
  for (int i = 0; i < size; ++i) {
    const Message& entryOfA = reflection.GetRepeatedMessage(a, &field, i);
    const auto match = entriesOfB.find(mapKeyText(entryOfA));
    if (match == entriesOfB.end()) {
      return false;
    }
    const FieldDescriptor& value = *entryOfA.GetDescriptor()->map_value();
    if (!valuesEqual({entryOfA, value, -1}, {*match->second, value, -1})) {
      return false;
    }
  }
  return true;
}

// [1, 2] and [2, 1] already differ at index 0; two empty lists skip the loop and are equal.
bool listsEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
  const Reflection& reflection = *a.GetReflection();
  const int size = reflection.FieldSize(a, &field);
  if (size != reflection.FieldSize(b, &field)) {
    return false;
  }
  for (int i = 0; i < size; ++i) {
    if (!valuesEqual({a, field, i}, {b, field, i})) {
      return false;
    }
  }
  return true;
}

bool fieldsEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
  // Map fields also count as repeated, so this test must come first, or the order of entries would
  // matter.
  if (field.is_map()) {
    return mapsEqual(a, b, field);
  }
  if (field.is_repeated()) {
    return listsEqual(a, b, field);
  }
  // An `optional int32` set to 0 differs from an unset one. A plain proto3 int32 has no presence,
  // so 0 and unset both read as 0 and are equal.
  if (field.has_presence()) {
    const Reflection& reflection = *a.GetReflection();
    const bool inA = reflection.HasField(a, &field);
    if (inA != reflection.HasField(b, &field)) {
      return false;
    }
    // Stopping here also keeps recursive types finite: an unset nested message reads as its
    // default instance, whose own unset field would read as that instance again, without end.
    if (!inA) {
      return true;
    }
  }
  return valuesEqual({a, field, -1}, {b, field, -1});
}

// Unknown fields are written in the order they are stored, so the same two fields received in the
// opposite order give different bytes.
std::string unknownFieldBytes(const Message& message) {
  std::string bytes;
  message.GetReflection()->GetUnknownFields(message).SerializeToString(&bytes);
  return bytes;
}

bool messagesEqual(const Message& a, const Message& b) {
  const auto& descriptor = *a.GetDescriptor();
  // Descriptors are compared by address, so one type loaded into two descriptor pools counts as
  // two types.
  if (&descriptor != b.GetDescriptor()) {
    return false;
  }
  for (int i = 0; i < descriptor.field_count(); ++i) {
    if (!fieldsEqual(a, b, *descriptor.field(i))) {
      return false;
    }
  }
  return unknownFieldBytes(a) == unknownFieldBytes(b);
}

}  // namespace

bool wireEquals(const Message& a, const Message& b) { return messagesEqual(a, b); }

}  // namespace mirn::wire
