/*
 * Checks the host, path and tag of an image reference character by character, without allocating
 * or throwing. Hosts and paths are cut at their separator by everyPiece, which hands each piece to
 * a component check; a host first loses its port, and a bracketed address goes to its own check
 * instead.
 */
#include "runtime/linux/reference_grammar.h"

#include <algorithm>

namespace mirn::runtime {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlphaNumeric(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }
bool isAlphaNumeric(char c) { return isLowerAlphaNumeric(c) || (c >= 'A' && c <= 'Z'); }
bool isWordCharacter(char c) { return isAlphaNumeric(c) || c == '_'; }

// Splits `text` at every `separator`; each piece must pass `check`.
template <class Check>
bool everyPiece(std::string_view text, char separator, Check check) {
  // An empty text still yields one empty piece, as do a leading, trailing or doubled separator.
  // Both component checks refuse an empty piece, so "a//b" and "a." fail here without a rule of
  // their own.
  while (true) {
    const auto end = text.find(separator);
    if (!check(text.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

bool isDomainComponent(std::string_view text) {
  if (text.empty() || !isAlphaNumeric(text.front()) || !isAlphaNumeric(text.back())) return false;
  return std::ranges::all_of(text, [](char c) { return isAlphaNumeric(c) || c == '-'; });
}

bool isPathComponent(std::string_view text) {
  // Runs of lower-case letters and digits; between two runs one ".", one or
  // two "_", or any number of "-".
  std::size_t at = 0;
  while (true) {
    const auto runStart = at;
    while (at < text.size() && isLowerAlphaNumeric(text[at])) ++at;
    // Catches an empty text, a leading separator and a trailing one: "a-" comes round again with
    // nothing left to read.
    if (at == runStart) return false;
    if (at == text.size()) return true;
    const auto separatorStart = at;
    while (at < text.size() && !isLowerAlphaNumeric(text[at])) ++at;
    // The whole stretch between two runs is judged at once: "a__b" gives "__" and passes, "a-_b"
    // gives "-_" and fails.
    const auto separator = text.substr(separatorStart, at - separatorStart);
    const bool dashes = std::ranges::all_of(separator, [](char c) { return c == '-'; });
    if (separator != "." && separator != "_" && separator != "__" && !dashes) return false;
  }
}

bool isIpv6Literal(std::string_view text) {
  // The size test refuses "[]" and keeps `size() - 2` from wrapping round.
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const auto inside = text.substr(1, text.size() - 2);
  return std::ranges::all_of(inside, [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

}  // namespace

bool isRegistryHost(std::string_view text) {
  std::string_view name = text;
  const auto bracketEnd = text.rfind(']');
  const auto colon = text.rfind(':');
  // Colons inside brackets belong to the address: in "[::1]" the last colon is at 2, before the
  // bracket at 4, so there is no port; in "[::1]:5000" it is at 5, after it.
  if (colon != std::string_view::npos && (bracketEnd == std::string_view::npos || colon > bracketEnd)) {
    const auto port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, isDigit)) return false;
    name = text.substr(0, colon);
  }
  // ":5000" leaves an empty name, which everyPiece then refuses as an empty component.
  if (!name.empty() && name.front() == '[') return isIpv6Literal(name);
  return everyPiece(name, '.', isDomainComponent);
}

bool isRepositoryPath(std::string_view text) { return everyPiece(text, '/', isPathComponent); }

bool isTag(std::string_view text) {
  // The empty test must come first, as front() needs a character.
  if (text.empty() || text.size() > 128 || !isWordCharacter(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return isWordCharacter(c) || c == '.' || c == '-'; });
}

}  // namespace mirn::runtime
