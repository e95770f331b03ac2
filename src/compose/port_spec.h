// A published port as a compose service writes it ("8080:80", "53:53/udp"),
// kept as written; its parts are worked out on every read and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/coding.h"
#include "platform/raw_enum.h"

namespace mirn {

// The transport a published port names; a type of its own, apart from
// the one of exposed ports.
enum class TransportProtocol { tcp, udp };

template <>
struct RawEnum<TransportProtocol> {
  static constexpr std::string_view typeName = "TransportProtocol";
  static constexpr std::array cases = {std::pair{TransportProtocol::tcp, std::string_view{"tcp"}},
                                       std::pair{TransportProtocol::udp, std::string_view{"udp"}}};
};

class PortSpec {
 public:
  explicit PortSpec(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  const std::string& rawValue() const { return rawValue_; }

  // The parts are the non-empty pieces between ":". With two parts the host
  // port is the first; with three or more (a host address in front) it is the
  // one before the last. It is absent with one part or when it is not an
  // integer.
  std::optional<std::int64_t> hostPort() const;
  // The parts in front of the host port, joined by ":" (a host address such
  // as "127.0.0.1"); present only with three or more parts.
  std::optional<std::string> hostAddress() const;
  // The number before any "/" in the last part (the only part, when there is
  // one); 0 when that is not an integer.
  std::int64_t containerPort() const;
  // udp exactly when the container part's second "/" piece is "udp".
  TransportProtocol transportProtocol() const;

  friend bool operator==(const PortSpec&, const PortSpec&) = default;

 private:
  std::string rawValue_;
};

template <>
struct Coding<PortSpec> {
  static PortSpec decode(const Decoder& d) { return PortSpec(d.decodeText()); }
  static void encode(Encoder& e, const PortSpec& v) { e.encodeText(v.rawValue()); }
};

}  // namespace mirn

template <>
struct std::hash<mirn::PortSpec> {
  std::size_t operator()(const mirn::PortSpec& v) const noexcept { return std::hash<std::string>{}(v.rawValue()); }
};
