// Expanding the variable references that compose files write in environment
// values: $NAME, ${NAME}, and ${NAME} with a default (":-", "-"), an
// alternative (":+", "+") or a required-value message (":?", "?").
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace mirn {

class VariableSubstitutionError : public std::exception {
 public:
  // A required variable is unset (or, with ":?", empty); `reason` is the
  // expanded message after the operator, possibly empty.
  static VariableSubstitutionError missingRequired(std::string variable, std::string reason) {
    return VariableSubstitutionError(std::move(variable), std::move(reason));
  }

  const std::string& variable() const { return variable_; }
  const std::string& reason() const { return reason_; }
  // The generic text of an error without a description of its own: clients
  // are told neither the variable nor the reason.
  const char* what() const noexcept override { return "The operation could not be completed."; }

  friend bool operator==(const VariableSubstitutionError& a, const VariableSubstitutionError& b) {
    return a.variable_ == b.variable_ && a.reason_ == b.reason_;
  }

 private:
  VariableSubstitutionError(std::string variable, std::string reason)
      : variable_(std::move(variable)), reason_(std::move(reason)) {}

  std::string variable_;
  std::string reason_;
};

// Expands every reference in `text` against `variables` (a name missing from
// the map is unset). The text is read as user-perceived characters, so a "$"
// joined by a combining mark is an ordinary character. Values are inserted as
// they are, never expanded again; "$$" writes one "$". Throws
// VariableSubstitutionError for the first required variable not satisfied.
std::string substituteVariables(std::string_view text, const std::map<std::string, std::string>& variables);

}  // namespace mirn
