// Expanding the variable references that compose files write in environment
// values: $NAME, ${NAME}, and ${NAME} with a default (":-", "-"), an
// alternative (":+", "+") or a required-value message (":?", "?").
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace mirn {

class VariableSubstitutionError : public std::exception {
 public:
  enum class Kind { missingRequired, nestedTooDeep };

  // References nested in the words of other references, at most.
  static constexpr std::size_t kMaxNesting = 64;

  // A required variable is unset (or, with ":?", empty); `reason` is the
  // expanded message after the operator, possibly empty.
  static VariableSubstitutionError missingRequired(std::string variable, std::string reason) {
    return VariableSubstitutionError(Kind::missingRequired, std::move(variable), std::move(reason));
  }
  // A reference whose word must be expanded lies deeper than kMaxNesting.
  static VariableSubstitutionError nestedTooDeep() { return VariableSubstitutionError(Kind::nestedTooDeep, {}, {}); }

  Kind kind() const { return kind_; }
  const std::string& variable() const { return variable_; }
  const std::string& reason() const { return reason_; }
  // A missing variable has the generic text of an error without a
  // description of its own: clients are told neither the variable nor the
  // reason.
  const char* what() const noexcept override {
    return kind_ == Kind::nestedTooDeep ? "Variable references nested deeper than 64 levels"
                                        : "The operation could not be completed.";
  }

  friend bool operator==(const VariableSubstitutionError& a, const VariableSubstitutionError& b) {
    return a.kind_ == b.kind_ && a.variable_ == b.variable_ && a.reason_ == b.reason_;
  }

 private:
  VariableSubstitutionError(Kind kind, std::string variable, std::string reason)
      : kind_(kind), variable_(std::move(variable)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string variable_;
  std::string reason_;
};

// Expands every reference in `text` against `variables` (a name missing from
// the map is unset). The text is read as user-perceived characters, so a "$"
// joined by a combining mark is an ordinary character. Values are inserted as
// they are, never expanded again; "$$" writes one "$". Throws
// VariableSubstitutionError for the first required variable not satisfied,
// and when a reference to expand lies more than 64 references deep.
std::string substituteVariables(std::string_view text, const std::map<std::string, std::string>& variables);

}  // namespace mirn
