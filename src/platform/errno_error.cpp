/*
 * Reads errno on entry, so call it before anything can overwrite errno.
 */
#include "platform/errno_error.h"

#include <cerrno>
#include <system_error>

namespace mirn {

void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace mirn
