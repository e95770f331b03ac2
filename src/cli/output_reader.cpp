#include "cli/output_reader.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/standard_output.h"
#include "platform/unique_fd.h"

namespace mirn::cli {

namespace {

bool hasReader(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

}  // namespace

asio::awaitable<bool> outputReaderGone() {
  if (!hasReader(STDOUT_FILENO)) co_return false;
  // asio would make a descriptor it waits on non-blocking, and standard output
  // shares that flag with everything that writes to it: asio waits on an epoll
  // descriptor of its own instead, which holds standard output with no events
  // asked for, as POLLERR and POLLHUP are always reported.
  UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch) co_return false;
  epoll_event interest{};
  if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, STDOUT_FILENO, &interest) != 0) co_return false;
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, watch.release());
  co_await ready.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  noteReaderGone(STDOUT_FILENO);
  co_return true;
}

}  // namespace mirn::cli
