// The text of a captured exception, for log lines and error messages.
#pragma once

#include <exception>
#include <string>

namespace mirn {

// what() of a std::exception, "unknown error" for anything else.
std::string exceptionText(const std::exception_ptr& error);

}  // namespace mirn
