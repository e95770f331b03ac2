// Appends batches of lines to a container's log file so that a write that
// fails (a full disk, an I/O error, a flush to storage that fails) leaves no
// part of a line behind: the file is cut back to the end of the last line
// written whole, so the next line never joins a torn one. The lines that
// could not be written are counted, and the next append that can write puts
// one marker line where they are missing, saying how many and why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace mirn {

class LogFileAppender {
 public:
  // What an append changed in a run of lost lines.
  struct Outcome {
    // The error of the failure that began a run of lost lines.
    std::optional<std::error_code> lossBegan;
    // The lines a run lost, when this append wrote its marker and so ended
    // it.
    std::optional<std::uint64_t> lossEnded;
  };

  // The marker for `lines` lost for `reason`:
  // "[mirn: 204 lines missing here, writing them to the log failed: No space left on device]".
  static std::string marker(std::uint64_t lines, const std::error_code& reason);

  // Writes `lines`, each followed by a line feed, at the end of the regular
  // file `fd` (open for appending) and flushes them to storage; the marker
  // of lines lost before goes first.
  Outcome append(int fd, const std::vector<std::string>& lines);
  // The lines lost since the last marker.
  std::uint64_t lost() const { return lost_; }
  // Forgets the lost lines: the file was emptied. Answers how many they
  // were.
  std::uint64_t restart();

 private:
  // Writes `bytes` whole, or keeps of them only the lines (ending at
  // `ends`) written and flushed whole: how many lines those are, and the
  // error that stopped the rest.
  std::pair<std::size_t, std::error_code> writeWholeLines(int fd, const std::string& bytes,
                                                          const std::vector<std::size_t>& ends);

  std::uint64_t lost_ = 0;
  std::error_code reason_;
  // Where a failed write's torn end must be cut off before anything else is
  // written, when cutting it off right away failed.
  std::optional<off_t> cutBackTo_;
};

}  // namespace mirn
