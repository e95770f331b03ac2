// How large the engine's replies grow at most, so that a client's channel
// takes each of them whole. The engine's server sends without a limit (gRPC's
// default for sending); a client receives up to kMaxReplyBytes.
#pragma once

#include <cstddef>

namespace mirn::wire {

// Room for a reply message's own fields (field tags, lengths, numbers)
// beside the texts it carries.
inline constexpr std::size_t kReplyEnvelopeBytes = 1024;

// Exec sends at most this many bytes of each output stream, as the command
// wrote them; a command that wrote more fails, its output unsent.
inline constexpr std::size_t kExecOutputBytes = 16 * 1024 * 1024;

// How many times longer than its input decodeUtf8Lossily's result can be: a
// lone ill-formed byte becomes the three bytes of U+FFFD.
inline constexpr std::size_t kMaxLossyUtf8Growth = 3;

// Each stream goes out as UTF-8, ill-formed bytes replaced: the longest is a
// stream of ill-formed bytes alone.
inline constexpr std::size_t kMaxExecStreamBytes = kMaxLossyUtf8Growth * kExecOutputBytes;
// An Exec reply: its exit code, standard output and standard error.
inline constexpr std::size_t kMaxExecReplyBytes = 2 * kMaxExecStreamBytes + kReplyEnvelopeBytes;

// The largest reply of any call, Exec's: the others carry far less (a
// GetLogs reply, the largest of them, stays within ContainerLog's read bound).
inline constexpr std::size_t kMaxReplyBytes = kMaxExecReplyBytes;

}  // namespace mirn::wire
