// How a failed operation of the engine's gRPC service reaches its client: as
// INTERNAL with the method's prefix ("Failed to start instance: ") followed
// by the failure's description, which is what() of the system's error types.
// The status carries no metadata and no cause.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/logger.h"
#include "wire/rpc_error.h"

namespace mirn {

// Awaits `operation` and passes its result on. A std::exception it throws
// becomes RpcError INTERNAL `prefix` + what(), after `onFailure` (when set)
// has seen the description. Anything thrown that is not a std::exception
// passes on unchanged; the router answers it with UNKNOWN.
template <class T>
asio::awaitable<T> failuresAsInternal(std::string prefix, asio::awaitable<T> operation,
                                      std::function<void(const std::string& description)> onFailure = {}) {
  std::string description;
  try {
    co_return co_await std::move(operation);
  } catch (const std::exception& error) {
    description = error.what();
  }
  if (onFailure) onFailure(description);
  throw wire::RpcError(grpc::StatusCode::INTERNAL, prefix + description);
}

// The form of the instance-manager methods: the failure is first logged at
// error level as "<method> failed: <description>". `logger` must outlive the
// returned operation.
template <class T>
asio::awaitable<T> failuresAsInternal(const Logger& logger, const std::string& method, std::string prefix,
                                      asio::awaitable<T> operation) {
  auto logFailure = [&logger, line = method + " failed: "](const std::string& description) {
    logger.error(line + description);
  };
  return failuresAsInternal(std::move(prefix), std::move(operation), std::move(logFailure));
}

}  // namespace mirn
