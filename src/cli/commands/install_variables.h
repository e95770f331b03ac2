// Values of a template's user-provided variables for `catalog install`: the
// `--var NAME=VALUE` texts, then one prompt per variable still missing.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirn {
class MirnCompose;
}

namespace mirn::cli {

using VariableValues = std::map<std::string, std::string>;
// One answer line without its line end; nothing at end of input.
using AnswerReader = std::function<std::optional<std::string>()>;

// Nothing, with no text examined, when the template declares no
// user-provided variable. Otherwise the `--var` texts (split at the first
// "="; names the template does not declare are kept), then the missing
// variables asked in name order on `prompts`, the header and the closing
// empty line only in table output. Throws UsageError for a malformed text
// and for an empty or missing answer.
VariableValues collectVariableValues(const MirnCompose& compose, const std::vector<std::string>& varTexts, bool json,
                                     std::ostream& prompts, const AnswerReader& readAnswer);

// Reads standard input. On a terminal the answer is read with echo off, and
// the line break the user typed is written to `prompts`; the terminal's
// settings come back on every path, an interrupting signal included.
AnswerReader standardInputAnswers(std::ostream& prompts);

}  // namespace mirn::cli
