#include "platform/worker_pool.h"

#include <algorithm>
#include <thread>

namespace mirn {

asio::thread_pool& workerPool() {
  // Enough threads that a few slow subprocesses do not starve file I/O.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace mirn
