#pragma once

#include <google/protobuf/message.h>

namespace mirn::wire {

// Equality of two wire messages as the protocol defines it, which differs from
// protobuf's MessageDifferencer: fields compare in field order, presence before
// value; doubles compare with ==, so -0.0 equals +0.0 although only -0.0 is
// encoded; enums compare by number, known or not; lists compare in order,
// maps as sets of entries, nested messages recursively; the unknown-field
// bytes last. Messages of different types are unequal.
bool wireEquals(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace mirn::wire
