// Integer options and arguments read as decimal numbers.
#pragma once

#include <CLI/CLI.hpp>

namespace mirn::cli {

// The name of the validator that `readsDecimal` adds.
inline constexpr const char* kDecimalValidator = "decimal";

// Makes `option` read its integer through parseDecimalInteger: CLI11's own
// conversion (strtoll with base 0) takes "0177" as octal and "0x80" as
// hexadecimal. Text that is no decimal integer fails as CLI11's conversion
// does; the range of the option's type stays CLI11's check.
CLI::Option* readsDecimal(CLI::Option* option);

}  // namespace mirn::cli
