/*
 * Converts between port-override keys and typed ports, dropping malformed keys and throwing for
 * ports out of range. Both readPortOverrides overloads pass views of the map's keys, already in
 * ascending order, to readSortedEntries, which splits, parses and checks each entry in turn. The
 * first out-of-range port therefore ends the whole read, and no partial result comes back.
 */
#include "wire/port_overrides.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace mirn::wire {
namespace {

constexpr std::int64_t lowestPort = 1;
constexpr std::int64_t highestPort = 65535;

std::string errorMessage(const PortOverrideErrorKind kind, const std::int64_t port) {
  const char* const what =
      kind == PortOverrideErrorKind::containerPortOutOfRange ? "Container port " : "Host port ";
  return what + std::to_string(port) + " out of range (1-65535).";
}

std::vector<std::string_view> nonEmptyParts(const std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= key.size()) {
    // Past the last slash find gives npos, clamped here to the key's size, so the final part is
    // still taken and `start` then passes the end. "/web//80/tcp" yields "web", "80" and "tcp".
    const std::size_t slash = std::min(key.find('/', start), key.size());
    if (slash > start) {
      parts.push_back(key.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return parts;
}

// A decimal integer with an optional leading sign and nothing else; text
// beyond 64 bits does not read.
std::optional<std::int64_t> decimal(std::string_view text) {
  // The "+" stays on "+-5", so from_chars rejects it instead of reading -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
    text.remove_prefix(1);  // from_chars accepts "-" but not "+"
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on "80x" and stops at the "x", hence the check that it consumed
  // everything.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::uint16_t checkedPort(const std::int64_t port, const PortOverrideErrorKind kind) {
  if (port < lowestPort || port > highestPort) {
    throw PortOverrideError(kind, port);
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

PortOverrideError::PortOverrideError(const PortOverrideErrorKind kind, const std::int64_t port)
    : std::runtime_error(errorMessage(kind, port)), kind_(kind), port_(port) {}

std::string portKey(const std::string_view service, const std::int64_t containerPort,
                    const ExposedPort::TransportProtocol protocol) {
  return std::string(service) + "/" + std::to_string(containerPort) + "/" +
         std::string(rawValue(protocol));
}

namespace {

std::vector<PortOverride> readSortedEntries(
    const std::vector<std::pair<std::string_view, std::int32_t>>& entries) {
  std::vector<PortOverride> result;
  for (const auto& [key, hostPort] : entries) {
    const std::vector<std::string_view> parts = nonEmptyParts(key);
    // Malformed keys are skipped before any range check, so a bad host port under such a key
    // doesn't throw.
    if (parts.size() != 3) {
      continue;
    }
    const std::optional<std::int64_t> containerPort = decimal(parts[1]);
    // Exactly "tcp" or "udp": the protocol's raw texts, letter case included.
    const auto protocol = fromRawValue<ExposedPort::TransportProtocol>(parts[2]);
    if (!containerPort || !protocol) {
      continue;
    }
    // Braced initializers run left to right: when both ports are out of range, the container port
    // is the one reported.
    result.push_back({std::string(parts[0]),
                      checkedPort(*containerPort, PortOverrideErrorKind::containerPortOutOfRange),
                      *protocol,
                      checkedPort(hostPort, PortOverrideErrorKind::hostPortOutOfRange)});
  }
  return result;
}

}  // namespace

std::vector<PortOverride> readPortOverrides(
    const google::protobuf::Map<std::string, std::int32_t>& overrides) {
  std::vector<std::pair<std::string_view, std::int32_t>> entries(overrides.begin(),
                                                                 overrides.end());
  // A protobuf Map iterates in no defined order. Sorting is by text, not number: "web/443/tcp"
  // comes before "web/80/tcp".
  std::sort(entries.begin(), entries.end());
  return readSortedEntries(entries);
}

std::vector<PortOverride> readPortOverrides(const std::map<std::string, std::int32_t>& overrides) {
  // A std::map is already in ascending key order.
  return readSortedEntries({overrides.begin(), overrides.end()});
}

}  // namespace mirn::wire
