/*
 * Turns a typed port pair into numbers and builds the usage errors for bad input. Parsing does not
 * test the range; isHostPortInRange is a separate step for the host port.
 */
#include "cli/port_mapping.h"

#include <algorithm>
#include <vector>

#include "platform/decimal_integer.h"

namespace mirn::cli {

std::optional<PortMapping> readPortMapping(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Without a further ":" `end` is the text size, so `start` passes it and the loop ends.
  // "80:9090" and ":80::9090:" both give "80" and "9090".
  while (start <= text.size()) {
    const auto end = std::min(text.find(':', start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  const auto container = parseDecimalInteger(pieces[0]);
  const auto host = parseDecimalInteger(pieces[1]);
  if (!container || !host) return std::nullopt;
  return PortMapping{*container, *host};
}

UsageError invalidPortFormat(const std::string& text) {
  return UsageError("Invalid port format '" + text + "'. Expected containerPort:hostPort (e.g. 80:9090).");
}

UsageError hostPortOutOfRange(std::int64_t port) {
  return UsageError("Host port " + std::to_string(port) + " out of range (1-65535).");
}

bool isHostPortInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace mirn::cli
