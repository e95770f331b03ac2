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
  // Reads `source` until end of input (or an error other than EINTR and
  // EAGAIN), writing everything to `pipe`. Write failures are ignored. At the
  // end of input the pipe is closed when `closeAtEnd`, so the process sees
  // end of file; otherwise it stays open until the forwarder goes: the end of
  // a terminal's input tells the engine that the tool has gone, and the
  // terminal hangs up.
  StdinForwarder(int source, UniqueFd pipe, bool closeAtEnd);
  // Stops.
  ~StdinForwarder();
  StdinForwarder(const StdinForwarder&) = delete;
  StdinForwarder& operator=(const StdinForwarder&) = delete;

  // Ends the forwarding, leaving any unread input unread, and closes the pipe.
  void stop();

 private:
  void run();

  int source_;
  UniqueFd pipe_;
  const bool closeAtEnd_;
  UniqueFd wakeup_;
  std::thread thread_;
};

}  // namespace mirn::cli
