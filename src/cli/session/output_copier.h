// Copies one of a process's output pipes to the tool's own stdout or stderr
// on a thread of its own, chunk by chunk as the data arrive.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

namespace mirn::cli {

class OutputCopier {
 public:
  // Copies `pipe` to `target` (the tool's fd 1 or 2) until end of file; EINTR
  // is not end of file. Once a write fails, because `target`'s reader has
  // gone (EPIPE) or for any other reason (noted as the tool's failure, see
  // writeOutput), the copy ends and the pipe is closed, so the writer at its
  // other end learns it.
  //
  // `interrupt`, when given, is a descriptor that becomes readable on Ctrl-C:
  // from then on a write that would wait for room calls `endByInterrupt`
  // instead, as a reader that takes nothing holds the output (and a process
  // that ended, its release) for good.
  OutputCopier(UniqueFd pipe, int target, int interrupt = -1, std::function<void()> endByInterrupt = {});
  // Abandons the copy when it has not been finished, also while its write
  // waits for a reader that does not read.
  ~OutputCopier();
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;

  // Blocks until every byte up to end of file is copied: the process ended
  // and the engine closed its end. A target pipe whose reader has gone
  // leaving some of it unread is then noted as a reader gone
  // (noteReaderGone), as a write after its end would have found.
  void finish();

 private:
  void run();
  // Writes all of `bytes` to the target; false once the copy ends (a failed
  // write, or the copy abandoned while it waited for room).
  bool copyOut(std::string_view bytes);

  UniqueFd pipe_;
  int target_;
  int interrupt_;
  std::function<void()> endByInterrupt_;
  UniqueFd wakeup_;
  std::thread thread_;
};

}  // namespace mirn::cli
