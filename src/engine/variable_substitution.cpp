#include "engine/variable_substitution.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/unicode.h"

namespace mirn {

namespace {

using Characters = std::span<const std::string>;
using Variables = std::map<std::string, std::string>;

bool startsName(const std::string& character) { return character == "_" || startsWithLetter(character); }

bool isOperatorCharacter(const std::string& character) {
  return character == "-" || character == "+" || character == "?";
}

bool continuesName(const std::string& character) { return startsName(character) || startsWithNumber(character); }

std::string joined(Characters characters) {
  std::string text;
  for (const std::string& character : characters) text += character;
  return text;
}

// The length of the name at the start of `characters`, which starts one.
std::size_t nameLength(Characters characters) {
  std::size_t length = 1;
  while (length < characters.size() && continuesName(characters[length])) ++length;
  return length;
}

std::optional<std::string> valueOf(const Variables& variables, const std::string& name) {
  const auto found = variables.find(name);
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

// The position of the "}" that closes a "{" just before `from`, counting
// every brace.
std::optional<std::size_t> matchingBrace(Characters characters, std::size_t from) {
  std::size_t depth = 1;
  for (std::size_t at = from; at < characters.size(); ++at) {
    if (characters[at] == "{") {
      ++depth;
    } else if (characters[at] == "}") {
      if (depth == 1) return at;
      --depth;
    }
  }
  return std::nullopt;
}

// The value of the expression between "${" and its "}".
std::string expressionValue(Characters expression, const Variables& variables) {
  if (expression.empty() || !startsName(expression.front())) return {};
  const std::size_t length = nameLength(expression);
  const std::string name = joined(expression.first(length));
  const std::optional<std::string> value = valueOf(variables, name);
  const Characters rest = expression.subspan(length);
  if (rest.empty()) return value.value_or("");

  bool colon = false;
  std::string operatorCharacter;
  Characters word;
  if (rest.size() >= 2 && rest[0] == ":" && isOperatorCharacter(rest[1])) {
    colon = true;
    operatorCharacter = rest[1];
    word = rest.subspan(2);
  } else if (isOperatorCharacter(rest[0])) {
    operatorCharacter = rest[0];
    word = rest.subspan(1);
  } else {
    return {};
  }

  // The word is expanded only when its result is used.
  const auto expandedWord = [&] { return substituteVariables(joined(word), variables); };
  const bool usable = value && (!colon || !value->empty());
  if (operatorCharacter == "-") return usable ? *value : expandedWord();
  if (operatorCharacter == "+") return usable ? expandedWord() : std::string();
  if (usable) return *value;
  std::string reason = expandedWord();
  throw VariableSubstitutionError::missingRequired(name, std::move(reason));
}

}  // namespace

std::string substituteVariables(std::string_view text, const Variables& variables) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  const std::vector<std::string> clusters = graphemeClusters(text);
  const Characters characters(clusters);
  std::string result;
  std::size_t at = 0;
  while (at < characters.size()) {
    const std::string& character = characters[at];
    if (character != "$" || at + 1 == characters.size()) {
      result += character;
      ++at;
      continue;
    }
    const std::string& next = characters[at + 1];
    if (next == "$") {
      result += "$";
      at += 2;
    } else if (next == "{") {
      if (const std::optional<std::size_t> close = matchingBrace(characters, at + 2)) {
        result += expressionValue(characters.subspan(at + 2, *close - at - 2), variables);
        at = *close + 1;
      } else {
        // An unmatched "${": the "{" is then an ordinary character.
        result += "$";
        ++at;
      }
    } else if (startsName(next)) {
      const std::size_t length = nameLength(characters.subspan(at + 1));
      result += valueOf(variables, joined(characters.subspan(at + 1, length))).value_or("");
      at += 1 + length;
    } else {
      result += "$";
      ++at;
    }
  }
  return result;
}

}  // namespace mirn
