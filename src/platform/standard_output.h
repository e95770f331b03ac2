// The programs' standard output and error (`mirn`'s and `mirn-launch`'s),
// written one way by every command of the tool:
// std::cout and std::cerr write to fd 1 and 2 through buffers of their own,
// and the raw copies of a process's output go through writeOutput, so one
// place decides what a failed write means. EPIPE is a reader that has gone:
// later output is dropped quietly, and once the command has done its work
// runCommandLine ends the tool as SIGPIPE would (unless an interactive
// session's process had failed on its own before). Any other failure (ENOSPC, EIO, EBADF for a closed
// stream) is the tool's own: std::cout and std::cerr throw OutputWriteError,
// which ends the command, and runCommandLine says "mirn: write error:" and
// the reason on standard error and fails the run (reportOutputFailure).
#pragma once

#include <exception>
#include <ios>
#include <optional>
#include <string_view>

namespace mirn {

// A write to standard output or error failed for another reason than a
// reader that has gone; its code is the system's error.
class OutputWriteError : public std::ios_base::failure {
 public:
  explicit OutputWriteError(int error);
};

// Puts std::cout and std::cerr on fd 1 and 2, once, before any output:
// std::cout writes line by line on a terminal and in blocks otherwise, as the
// C library's stdout would, std::cerr at every insertion. Both throw
// OutputWriteError from the insertion whose write failed, and keep failing
// after it.
void useStandardOutputs();

// Puts std::cout alone on fd 1 as useStandardOutputs does, for a program that
// prints its result as its last step (mirn-launch): a failed write is noted
// and leaves std::cout bad, but throws nothing, so the program's work goes
// on to its end and reportOutputFailure then tells. std::cerr stays the C
// library's, whose failed writes are lost.
void useStandardOutputWithoutThrowing();

// Writes all of `bytes` to `descriptor` (1 or 2), retrying after EINTR and
// short writes; a failure is noted as a failure of std::cout's or
// std::cerr's would be. Answers whether everything was written. Any thread.
bool writeOutput(int descriptor, std::string_view bytes);

// Notes that the reader of `descriptor` has gone, found without a write.
void noteReaderGone(int descriptor);

// Whether a write to `descriptor` found that its reader had gone (EPIPE), or
// noteReaderGone said so.
bool readerHasGone(int descriptor);

// The error of the first failed write that was not a reader gone.
std::optional<int> outputFailure();

// When a write failed (outputFailure), says "<program>: write error: " and
// the reason on standard error, as coreutils' tools do, straight to fd 2,
// and answers true; the program then fails.
bool reportOutputFailure(std::string_view program);

// Whether `failure` is a write to std::cout or std::cerr that failed.
bool isOutputFailure(const std::exception_ptr& failure);

}  // namespace mirn
