/*
 * Creates, parses, prints and hashes 16-byte identifiers. Random bytes, parsed text and raw bytes
 * all end in the same array, kept in the order in which the text shows it. Malformed input gives
 * an empty optional, while a failing random source throws.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace mirn {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything; `filled` is unchanged, so the
      // same request is repeated.
      if (errno == EINTR) continue;
      // No weaker source is acceptable for identifiers that must not collide.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  // The high four bits of byte 6 become 4, the version, and the top two bits of byte 8 become
  // binary 10, the variant. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so pairs end exactly at a dash or at the end, and
    // `i + 1` is at most 35.
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes copy;
  std::memcpy(copy.data(), bytes.data(), copy.size());
  return Uuid(copy);
}

std::string Uuid::text() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Two digits per byte put these dashes at text positions 8, 13, 18 and 23, the ones parse()
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) result += '-';
    result += digits[bytes_[i] >> 4];
    result += digits[bytes_[i] & 0x0F];
  }
  return result;
}

}  // namespace mirn

std::size_t std::hash<mirn::Uuid>::operator()(const mirn::Uuid& uuid) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // Multiplying one half first keeps identifiers with two equal halves from all hashing the same
  // value, as a bare XOR would make them.
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
