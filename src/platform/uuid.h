// 128-bit universally unique identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirn {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A version-4 UUID with the RFC 4122 variant, from getrandom(2).
  static Uuid random();
  // The 36-character form in either letter case.
  static std::optional<Uuid> parse(std::string_view text);
  // Exactly 16 bytes, else nothing.
  static std::optional<Uuid> fromBytes(std::span<const std::uint8_t> bytes);

  // The 36-character form in upper case.
  std::string text() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace mirn

template <>
struct std::hash<mirn::Uuid> {
  std::size_t operator()(const mirn::Uuid& uuid) const noexcept;
};
