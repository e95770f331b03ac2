// The scalar rules every message conversion shares: times as seconds since
// 1970, 32-bit wire integers, and the transport protocol as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/exposed_port.h"
#include "platform/coding.h"

namespace mirn {

// Seconds since 1970-01-01 00:00:00 UTC, fraction included; read back to the
// microsecond.
double toProtoTime(Date date);
Date fromProtoTime(double seconds);

// Model integers are 64-bit; a value that does not fit a 32-bit wire field is
// clamped to the nearest end of its range.
std::int32_t toProtoInt32(std::int64_t value);

// "tcp" or "udp".
std::string toProto(ExposedPort::TransportProtocol protocol);
// Exactly "udp" is UDP; every other text, "UDP" and "" included, is TCP.
ExposedPort::TransportProtocol transportProtocolFromProto(std::string_view text);

}  // namespace mirn
