#include "platform/yaml/scalars.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace mirn::yaml {

namespace {

// Resolution of plain scalars in YAML 1.1 (types repository) and 1.2 (core
// schema), joined. Every form is matched by a hand-written scan that reads
// each character a bounded number of times: a regular-expression engine that
// recurses per character would exhaust the stack on a long scalar.

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }
bool isBinaryOrUnderscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHexOrUnderscore(char c) {
  return isDigitOrUnderscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

template <class Predicate>
std::size_t countWhile(std::string_view text, std::size_t from, Predicate predicate) {
  std::size_t at = from;
  while (at < text.size() && predicate(text[at])) ++at;
  return at - from;
}

template <class Predicate>
bool allOf(std::string_view text, Predicate predicate) {
  return std::all_of(text.begin(), text.end(), predicate);
}

std::string_view withoutSign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

bool isNullOrBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 22> words = {
      "~",     "null", "Null", "NULL", "yes", "Yes", "YES", "no",  "No",  "NO",  "true",
      "True",  "TRUE", "false", "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(words.begin(), words.end(), text) != words.end();
}

// [eE][-+]?[0-9]+, the whole text.
bool isExponent(std::string_view text) {
  if (text.empty() || (text.front() != 'e' && text.front() != 'E')) return false;
  const std::string_view digits = withoutSign(text.substr(1));
  return !digits.empty() && allOf(digits, isDigit);
}

// [0-9][0-9_]*, the whole text.
bool isDigitsWithUnderscores(std::string_view text) {
  return !text.empty() && isDigit(text.front()) && allOf(text, isDigitOrUnderscore);
}

// Integers without sign: decimal, binary, octal and hex.
bool isUnsignedInteger(std::string_view text) {
  if (isDigitsWithUnderscores(text)) return true;
  const std::string_view digits = text.size() > 2 ? text.substr(2) : std::string_view();
  if (text.starts_with("0b")) return !digits.empty() && allOf(digits, isBinaryOrUnderscore);
  if (text.starts_with("0o")) return !digits.empty() && allOf(digits, isOctal);
  if (text.starts_with("0x")) return !digits.empty() && allOf(digits, isHexOrUnderscore);
  return false;
}

// (:[0-5]?[0-9])+ from `at`; returns where the groups end, or nothing when
// there is not at least one group. A group's digits are never followed by a
// digit, so the whole run of digits after each ":" is the group's.
std::optional<std::size_t> sexagesimalGroupsEnd(std::string_view text, std::size_t at) {
  std::size_t groups = 0;
  while (at < text.size() && text[at] == ':') {
    const std::size_t digits = countWhile(text, at + 1, isDigit);
    if (digits == 0 || digits > 2 || (digits == 2 && text[at + 1] > '5')) return std::nullopt;
    at += 1 + digits;
    ++groups;
  }
  if (groups == 0) return std::nullopt;
  return at;
}

// [1-9][0-9_]*(:[0-5]?[0-9])+ as an integer, or [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
// as a float; no sign.
bool isUnsignedSexagesimal(std::string_view text) {
  if (text.empty() || !isDigit(text.front())) return false;
  const std::size_t head = countWhile(text, 0, isDigitOrUnderscore);
  const auto end = sexagesimalGroupsEnd(text, head);
  if (!end) return false;
  if (*end == text.size()) return text.front() != '0';
  return text[*end] == '.' && allOf(text.substr(*end + 1), isDigitOrUnderscore);
}

// ([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)? or [0-9][0-9_]*[eE][-+]?[0-9]+;
// no sign.
bool isUnsignedDecimalFloat(std::string_view text) {
  const std::size_t head = countWhile(text, 0, isDigitOrUnderscore);
  if (head > 0 && !isDigit(text.front())) return false;
  if (head < text.size() && text[head] == '.') {
    const std::size_t fraction = countWhile(text, head + 1, isDigitOrUnderscore);
    const std::string_view rest = text.substr(head + 1 + fraction);
    return rest.empty() || isExponent(rest);
  }
  return head > 0 && isExponent(text.substr(head));
}

bool isSpecialFloat(std::string_view text) {
  const std::string_view unsigned_ = withoutSign(text);
  if (unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF") return true;
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// [ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?), the whole text.
bool isTimeZone(std::string_view text) {
  text.remove_prefix(countWhile(text, 0, isBlank));
  if (text == "Z") return true;
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const std::size_t hours = countWhile(text, 1, isDigit);
  if (hours == 0 || hours > 2) return false;
  const std::string_view rest = text.substr(1 + hours);
  return rest.empty() || (rest.size() == 3 && rest[0] == ':' && isDigit(rest[1]) && isDigit(rest[2]));
}

// [0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?(time zone)?, the whole text.
bool isTimeOfDay(std::string_view text) {
  const std::size_t hours = countWhile(text, 0, isDigit);
  if (hours == 0 || hours > 2) return false;
  std::size_t at = hours;
  for (int field = 0; field < 2; ++field) {
    if (at + 3 > text.size() || text[at] != ':' || !isDigit(text[at + 1]) || !isDigit(text[at + 2])) return false;
    at += 3;
  }
  if (at < text.size() && text[at] == '.') at += 1 + countWhile(text, at + 1, isDigit);
  return at == text.size() || isTimeZone(text.substr(at));
}

// What may follow the day: nothing, or an optional "T", "t" or run of blanks
// and then nothing or a time of day.
bool isAfterDay(std::string_view text) {
  if (text.empty() || isTimeOfDay(text)) return true;
  std::size_t separator = countWhile(text, 0, isBlank);
  if (separator == 0 && (text.front() == 'T' || text.front() == 't')) separator = 1;
  if (separator == 0) return false;
  const std::string_view rest = text.substr(separator);
  return rest.empty() || isTimeOfDay(rest);
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2} and what may follow the day.
bool isTimestamp(std::string_view text) {
  if (text.size() < 8 || !allOf(text.substr(0, 4), isDigit) || text[4] != '-') return false;
  const std::size_t month = countWhile(text, 5, isDigit);
  if (month == 0 || month > 2) return false;
  const std::size_t dayStart = 5 + month + 1;
  if (dayStart > text.size() || text[dayStart - 1] != '-') return false;
  // The day's one or two digits may be followed directly by the hour's.
  for (std::size_t day = 1; day <= 2; ++day) {
    if (dayStart + day > text.size() || !allOf(text.substr(dayStart, day), isDigit)) break;
    if (isAfterDay(text.substr(dayStart + day))) return true;
  }
  return false;
}

}  // namespace

bool plainResolvesToNonText(std::string_view text) {
  if (text.empty() || isNullOrBoolean(text) || text == "<<" || text == "=") return true;
  if (isSpecialFloat(text) || isTimestamp(text)) return true;
  const std::string_view unsigned_ = withoutSign(text);
  return isUnsignedInteger(unsigned_) || isUnsignedSexagesimal(unsigned_) || isUnsignedDecimalFloat(unsigned_);
}

Node textScalar(std::string_view text) {
  if (plainResolvesToNonText(text)) return Node::scalar(std::string(text), ScalarStyle::doubleQuoted);
  if (text.find('\n') != std::string_view::npos) return Node::scalar(std::string(text), ScalarStyle::literal);
  return Node::scalar(std::string(text));
}

}  // namespace mirn::yaml
