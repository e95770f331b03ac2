#include "cli/decimal_option.h"

#include <vector>

#include "platform/decimal_integer.h"

namespace mirn::cli {

CLI::Option* readsDecimal(CLI::Option* option) {
  const std::string name = option->get_name();
  // The value goes on as plain decimal text, which base 0 reads the same.
  auto decimal = [name](std::string& text) {
    const auto value = parseDecimalInteger(text);
    if (!value) throw CLI::ConversionError(name, std::vector<std::string>{text});
    text = std::to_string(*value);
    return std::string();
  };
  return option->transform(CLI::Validator(decimal, "", kDecimalValidator));
}

}  // namespace mirn::cli
