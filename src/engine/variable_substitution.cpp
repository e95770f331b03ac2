#include "engine/variable_substitution.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/unicode.h"

namespace mirn {

namespace {

using Variables = std::map<std::string, std::string>;

bool startsName(const std::string& character) { return character == "_" || startsWithLetter(character); }

bool isOperatorCharacter(const std::string& character) {
  return character == "-" || character == "+" || character == "?";
}

bool continuesName(const std::string& character) { return startsName(character) || startsWithNumber(character); }

// A text split into user-perceived characters once, with the "}" that closes
// each "{" (counting every brace), so that nested references are expanded
// without splitting or scanning the text again at each level.
class Text {
 public:
  explicit Text(std::string_view text) : characters_(graphemeClusters(text)), closing_(characters_.size()) {
    std::vector<std::size_t> open;
    for (std::size_t at = 0; at < characters_.size(); ++at) {
      if (characters_[at] == "{") {
        open.push_back(at);
      } else if (characters_[at] == "}" && !open.empty()) {
        closing_[open.back()] = at;
        open.pop_back();
      }
    }
  }

  std::size_t size() const { return characters_.size(); }
  const std::string& operator[](std::size_t at) const { return characters_[at]; }

  // The position of the "}" that closes the "{" at `at`.
  std::optional<std::size_t> closing(std::size_t at) const {
    if (closing_[at] == 0) return std::nullopt;
    return closing_[at];
  }

  std::string joined(std::size_t from, std::size_t to) const {
    std::string text;
    for (std::size_t at = from; at < to; ++at) text += characters_[at];
    return text;
  }

  // The end of the name that starts at `from`.
  std::size_t nameEnd(std::size_t from, std::size_t to) const {
    std::size_t at = from + 1;
    while (at < to && continuesName(characters_[at])) ++at;
    return at;
  }

 private:
  std::vector<std::string> characters_;
  std::vector<std::size_t> closing_;  // 0 where none: a "}" is never at 0 after a "{"
};

std::optional<std::string> valueOf(const Variables& variables, const std::string& name) {
  const auto found = variables.find(name);
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

class Substitution {
 public:
  Substitution(const Text& text, const Variables& variables) : text_(text), variables_(variables) {}

  // Expands the characters [from, to), which lie inside `depth` references.
  std::string expand(std::size_t from, std::size_t to, std::size_t depth) const {
    std::string result;
    std::size_t at = from;
    while (at < to) {
      const std::string& character = text_[at];
      if (character != "$" || at + 1 == to) {
        result += character;
        ++at;
        continue;
      }
      const std::string& next = text_[at + 1];
      if (next == "$") {
        result += "$";
        at += 2;
      } else if (next == "{") {
        if (const std::optional<std::size_t> close = text_.closing(at + 1)) {
          if (depth == VariableSubstitutionError::kMaxNesting) throw VariableSubstitutionError::nestedTooDeep();
          result += expressionValue(at + 2, *close, depth + 1);
          at = *close + 1;
        } else {
          // An unmatched "${": the "{" is then an ordinary character.
          result += "$";
          ++at;
        }
      } else if (startsName(next)) {
        const std::size_t end = text_.nameEnd(at + 1, to);
        result += valueOf(variables_, text_.joined(at + 1, end)).value_or("");
        at = end;
      } else {
        result += "$";
        ++at;
      }
    }
    return result;
  }

 private:
  // The value of the expression [from, to) between "${" and its "}", which
  // is the `depth`th reference around it.
  std::string expressionValue(std::size_t from, std::size_t to, std::size_t depth) const {
    if (from == to || !startsName(text_[from])) return {};
    const std::size_t nameEnd = text_.nameEnd(from, to);
    const std::string name = text_.joined(from, nameEnd);
    const std::optional<std::string> value = valueOf(variables_, name);
    if (nameEnd == to) return value.value_or("");

    bool colon = false;
    std::string operatorCharacter;
    std::size_t word = 0;
    if (to - nameEnd >= 2 && text_[nameEnd] == ":" && isOperatorCharacter(text_[nameEnd + 1])) {
      colon = true;
      operatorCharacter = text_[nameEnd + 1];
      word = nameEnd + 2;
    } else if (isOperatorCharacter(text_[nameEnd])) {
      operatorCharacter = text_[nameEnd];
      word = nameEnd + 1;
    } else {
      return {};
    }

    // The word is expanded only when its result is used.
    const auto expandedWord = [&] { return expand(word, to, depth); };
    const bool usable = value && (!colon || !value->empty());
    if (operatorCharacter == "-") return usable ? *value : expandedWord();
    if (operatorCharacter == "+") return usable ? expandedWord() : std::string();
    if (usable) return *value;
    std::string reason = expandedWord();
    throw VariableSubstitutionError::missingRequired(name, std::move(reason));
  }

  const Text& text_;
  const Variables& variables_;
};

}  // namespace

std::string substituteVariables(std::string_view text, const Variables& variables) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  const Text characters(text);
  return Substitution(characters, variables).expand(0, characters.size(), 0);
}

}  // namespace mirn
