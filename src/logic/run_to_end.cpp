/*
 * Drives one coroutine to its end on a private event loop and hands back its failure.
 */
#include "logic/run_to_end.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <utility>

namespace mirn {

std::exception_ptr runToEnd(asio::awaitable<void> body) {
  auto* loop = new asio::io_context;
  std::exception_ptr outcome;
  asio::co_spawn(*loop, std::move(body), [loop, &outcome](std::exception_ptr error) {
    outcome = error;
    loop->stop();
  });
  // The body starts running only here; the spawn merely queues it.
  loop->run();
  return outcome;
}

}  // namespace mirn
