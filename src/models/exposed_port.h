// A port of a container, forwarded from the host when it has a host port.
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

struct ExposedPort {
  enum class TransportProtocol { tcp, udp };

  std::int64_t containerPort;
  // The engine forwards only ports that have one.
  std::optional<std::int64_t> hostPort;
  TransportProtocol protocol_;
  std::optional<std::string> description;

  // The description whenever there is one, even an empty one; otherwise
  // "<container port>/<protocol>", for example "8080/tcp".
  std::string portKey() const;

  friend bool operator==(const ExposedPort&, const ExposedPort&) = default;
};

template <>
struct RawEnum<ExposedPort::TransportProtocol> {
  static constexpr std::string_view typeName = "TransportProtocol";
  static constexpr std::array cases = {
      std::pair{ExposedPort::TransportProtocol::tcp, std::string_view{"tcp"}},
      std::pair{ExposedPort::TransportProtocol::udp, std::string_view{"udp"}},
  };
};

// "<port>/<protocol>", for example "8080/tcp": how ports are named to users.
std::string portWithProtocol(std::int64_t port, ExposedPort::TransportProtocol protocol);

template <>
struct Coding<ExposedPort> {
  static ExposedPort decode(const Decoder& d);
  static void encode(Encoder& e, const ExposedPort& v);
};

}  // namespace mirn

template <>
struct std::hash<mirn::ExposedPort> {
  std::size_t operator()(const mirn::ExposedPort& port) const noexcept;
};
