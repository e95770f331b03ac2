// Commands run in a running container: the collector of a process's output
// and the error of a command that found no container to run in.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/container_service/container_service.h"
#include "engine/container_service/one_shot_event.h"
#include "runtime/writer.h"
#include "wire/reply_limits.h"

namespace mirn {

// Collects one output stream of a process. The runtime owns the process's
// pipes and pumps them into this writer from its own threads while the
// process runs, so the process never stalls on a full pipe and the engine
// holds no descriptor of its own. A stream that passes kMaxBytes is more than
// a reply carries: what was kept goes, the rest is read and dropped, so the
// command still runs to its end, and the reader learns the output is lost.
// Once the caller has gone the output has no reader: the writer is
// abandoned, and its writes fail as a pipe's do whose reader has gone.
class ContainerService::PipeAccumulator final : public runtime::Writer {
 public:
  // The bound of each stream that a client's channel is made to take.
  static constexpr std::size_t kMaxBytes = wire::kExecOutputBytes;

  // Appends `bytes` up to the bound; past it, and after the end, bytes are
  // dropped. Once abandoned, fails (EPIPE): the runtime then closes the
  // process's end of the stream, so the process learns it at its next write.
  void write(std::span<const std::byte> bytes) override;
  // Lets go of what was kept; every later write fails. Never blocks.
  void abandon();
  // Marks the end and wakes the reader; later calls do nothing.
  void close() override;
  // Everything written, once the end has come; nothing once it passed the
  // bound, an empty text once abandoned. One reader, one call.
  asio::awaitable<std::optional<std::string>> data();

 private:
  std::mutex mutex_;
  std::string buffer_;
  bool overflowed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  OneShotEvent ended_;
};

// A command that has no running container to run in, or whose output a reply
// cannot carry.
class ContainerService::ExecError : public std::runtime_error {
 public:
  // "Container '<name>' not found or not running for instance '<id>'"
  static ExecError containerNotRunning(const std::string& containerName, const std::string& instanceId);
  // A command that ran to its end with `exitCode` but wrote more than
  // PipeAccumulator::kMaxBytes to `stream` ("standard output" or "standard
  // error").
  static ExecError outputTooLarge(const std::string& stream, std::int32_t exitCode);

  // The whole text, the same as what().
  std::string message() const { return what(); }

 private:
  explicit ExecError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mirn
