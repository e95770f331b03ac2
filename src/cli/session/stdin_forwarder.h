// Forwards the tool's standard input to a process's stdin pipe on a thread of
// its own. fd 0 is shared with the calling shell (the flags live on the open
// file description), so its file-status flags are never changed: the thread
// poll()s it and makes one read per wake-up. poll, unlike epoll, accepts
// regular files and /dev/null.
#pragma once

#include <thread>

#include "platform/unique_fd.h"

namespace mirn::cli {

class StdinForwarder {
 public:
  // What the process is told at the end of input.
  enum class InputEnd {
    // The pipe is closed: the process reads end of file.
    close,
    // The pipe stays open until the forwarder goes: it feeds the process's
    // terminal, which would hang up at its end. A terminal of the tool
    // reaches its end when it hangs up, and the process's terminal then
    // hangs up too.
    none,
  };

  // Reads `source` until end of input (or an error other than EINTR and
  // EAGAIN), writing everything to `pipe`. Write failures are ignored. At the
  // end of input the process is told as `atEnd` says.
  StdinForwarder(int source, UniqueFd pipe, InputEnd atEnd);
  // Stops.
  ~StdinForwarder();
  StdinForwarder(const StdinForwarder&) = delete;
  StdinForwarder& operator=(const StdinForwarder&) = delete;

  // Ends the forwarding, leaving any unread input unread, and closes the
  // pipe. It never waits on the input or on the process: the thread blocks
  // only in poll(), beside the wake-up.
  void stop();

 private:
  void run();
  // One read of what `source` holds, which never waits: a pipe that another
  // reader shares may be emptied between the poll and the read.
  ssize_t readSome(char* buffer, std::size_t size) const;
  // Writes all of `bytes` to the pipe, or drops them once a write fails;
  // false when the forwarding was stopped while it waited for room.
  bool forward(const char* bytes, std::size_t size);
  // Tells the process that the input has ended, as `atEnd_` says.
  void endInput();

  int source_;
  // A pipe, FIFO or terminal on fd 0 read through an open file description
  // of this forwarder's own, non-blocking; unset for anything else.
  UniqueFd ownSource_;
  bool socket_ = false;
  UniqueFd pipe_;
  const InputEnd atEnd_;
  UniqueFd wakeup_;
  std::thread thread_;
};

}  // namespace mirn::cli
