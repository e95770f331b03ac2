// Telling the cancellation of an awaiting coroutine from a failure of the
// work it awaited.
#pragma once

#include <exception>

namespace mirn {

// Whether `error` is asio's operation_aborted, which a cancelled wait throws.
bool isOperationAborted(const std::exception_ptr& error);

}  // namespace mirn
