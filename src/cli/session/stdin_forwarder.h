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
    // The pipe feeds the process's terminal, whose end hangs it up: it stays
    // open, and the terminal's end-of-file character follows what was
    // forwarded, as a user's Ctrl-D does; after a line cut short, twice, as
    // the first only ends the line. A Ctrl-D that arrives before a line
    // editor (a shell's) takes the terminal over is lost, read as a stray
    // byte: each time the process writes after one (a prompt), and then
    // rests, Ctrl-U (which discards the line) and Ctrl-D follow, a few times
    // at most.
    terminalEndOfFile,
    // The pipe stays open until the forwarder goes: a terminal of the tool
    // reaches its end when it hangs up, and the process's terminal then hangs
    // up too.
    none,
  };

  // Reads `source` until end of input (or an error other than EINTR and
  // EAGAIN), writing everything to `pipe`. Write failures are ignored. At the
  // end of input the process is told as `atEnd` says. `activity`, for
  // `terminalEndOfFile`, is an eventfd counted up whenever the process writes
  // (see OutputCopier), non-blocking.
  StdinForwarder(int source, UniqueFd pipe, InputEnd atEnd, int activity = -1);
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
  // Waits until the process wrote and then rested; false once stopped.
  bool awaitRestAfterOutput() const;
  // Forgets the process's writes so far.
  void takeActivity() const;

  int source_;
  // A pipe, FIFO or terminal on fd 0 read through an open file description
  // of this forwarder's own, non-blocking; unset for anything else.
  UniqueFd ownSource_;
  bool socket_ = false;
  UniqueFd pipe_;
  const InputEnd atEnd_;
  int activity_;
  // Whether what was forwarded ends with a whole line (or nothing came).
  bool atLineStart_ = true;
  UniqueFd wakeup_;
  std::thread thread_;
};

}  // namespace mirn::cli
