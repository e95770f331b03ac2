// Helpers for tests that run processes in containers: a reader stream fed
// through a pipe, as a client's standard input arrives, and a run of one
// process to its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "containers/container_support.h"
#include "platform/unique_fd.h"
#include "runtime/streams.h"

namespace mirn::testing {

// The chunks written into `feed()` come out of the stream; closing the feed
// ends it.
class PipeReaderStream : public runtime::ReaderStream {
 public:
  PipeReaderStream();
  ~PipeReaderStream() override;

  AsyncStream<runtime::Bytes> stream() override;
  void feed(const std::string& bytes);
  void closeFeed();

 private:
  UniqueFd read_;
  UniqueFd write_;
  std::optional<AsyncStream<runtime::Bytes>> stream_;
  std::thread reader_;
};

struct ProcessOutcome {
  int exitCode = 0;
  std::string out;
  std::string err;
};

// Runs `args` in `container` with pipes, `input` as its standard input, and
// removes it.
ProcessOutcome runInContainer(runtime::ContainerHandle& container, const std::string& processId,
                              std::vector<std::string> args, const std::string& input = "",
                              const runtime::ConfigureProcess& extra = {});

// Whether a process with exactly this command line, its words joined by
// spaces, runs in the container (asked by another process in it).
bool runsInContainer(runtime::ContainerHandle& container, const std::string& commandLine);

// Whether a host process has exactly `words` as its command line.
bool runsOnHost(const std::vector<std::string>& words);

// The number of descriptors this process holds.
std::size_t openDescriptors();

}  // namespace mirn::testing
