// The root command's options, copied once per process after parsing and read
// by every command that connects or prints.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/raw_enum.h"

namespace mirn::cli {

enum class OutputFormat { table, json };

struct GlobalCLIOptions {
  std::optional<std::string> socket;
  OutputFormat output = OutputFormat::table;

  bool json() const { return output == OutputFormat::json; }

  // The process-wide value: the defaults until the parsed options are set.
  static const GlobalCLIOptions& current();
  static void setCurrent(GlobalCLIOptions options);
};

}  // namespace mirn::cli

namespace mirn {

template <>
struct RawEnum<cli::OutputFormat> {
  static constexpr std::string_view typeName = "OutputFormat";
  static constexpr std::array cases = {
      std::pair{cli::OutputFormat::table, std::string_view{"table"}},
      std::pair{cli::OutputFormat::json, std::string_view{"json"}},
  };
};

}  // namespace mirn
