#pragma once

#include <string>

namespace mirn {

// Throws std::system_error for the errno of the call that just failed, with
// `what` as its text.
[[noreturn]] void throwErrno(const std::string& what);

}  // namespace mirn
