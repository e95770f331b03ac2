// Telling, without writing, that the reader of standard output has gone.
#pragma once

#include <asio/awaitable.hpp>

namespace mirn::cli {

// Completes with true once standard output is a pipe or a socket whose reader
// has gone (POLLERR or POLLHUP), so a command that writes only now and then
// can end at once rather than at its next write; noted as a failed write into
// it would be (noteReaderGone). Completes with false at once
// when there is nothing to watch: a terminal or a file has no reader that
// goes, and a failed write tells of it as before. Cancellable.
asio::awaitable<bool> outputReaderGone();

}  // namespace mirn::cli
