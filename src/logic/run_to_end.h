// Runs a program's top-level coroutine on a loop of its own until it ends.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>

namespace mirn {

// Runs the coroutine until it ends and returns its failure, or null; work it
// leaves behind (streams of an engine client) does not keep the loop alive.
// The loop is never destroyed: gRPC threads may still post the completions of
// abandoned calls to it until the process ends, which it does right after.
std::exception_ptr runToEnd(asio::awaitable<void> body);

}  // namespace mirn
