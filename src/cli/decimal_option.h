// Integer options and arguments read as decimal numbers.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace mirn::cli {

// The name of the validator that `readsDecimal` adds.
inline constexpr const char* kDecimalValidator = "decimal";

// Makes `option` read its integer through parseDecimalInteger: CLI11's own
// conversion (strtoll with base 0) takes "0177" as octal and "0x80" as
// hexadecimal. Text that is no decimal integer fails as CLI11's conversion
// does; the range of the option's type stays CLI11's check.
CLI::Option* readsDecimal(CLI::Option* option);

// An integer option or argument, read as decimal.
template <class Integer>
CLI::Option* addDecimalOption(CLI::App& command, const std::string& name, Integer& target,
                              const std::string& description) {
  return readsDecimal(command.add_option(name, target, description));
}

}  // namespace mirn::cli
