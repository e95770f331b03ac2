/*
 * Rethrows the captured exception to tell its type; `error` must not be null.
 */
#include "platform/exception_text.h"

namespace mirn {

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace mirn
