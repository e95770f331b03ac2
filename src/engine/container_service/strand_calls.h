// How the instance manager's operations enter its strand; included by the
// files that define them.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/container_service/container_service.h"

namespace mirn {

template <class T>
asio::awaitable<T> ContainerService::onStrand(asio::awaitable<T> body) {
  // The caller's frame holds the service while the body runs.
  const std::shared_ptr<ContainerService> self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

}  // namespace mirn
