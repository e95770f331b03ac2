/*
 * Learns the type of a held exception by rethrowing it and catching it again; `error` must not be
 * null.
 */
#include "platform/operation_aborted.h"

#include <asio/error.hpp>

#include <system_error>

namespace mirn {

bool isOperationAborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& systemError) {
    return systemError.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace mirn
