// Creating the interactive processes of the engine's clients: both the
// control socket and the descriptor-passing server make a process in a
// running container, not started, with the client's descriptors as its
// standard streams, and register it under a new id. Each caller keeps its
// own texts for what fails.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/host/fd_socket_server.h"
#include "logic/control/control_protocol.h"

namespace mirn {

class EngineService;

struct NewProcess {
  std::string instanceId;
  std::string containerName;
  std::vector<std::string> command;
  bool terminal = false;
  // Only the streams given are set; the descriptors belong to the process's
  // readers and writers once it exists and are closed on every other path.
  control::ProcessStreams streams;
};

// The new process's id (upper-case canonical UUID text), or nothing when the
// instance has no running container of that name. Throws InstanceInputError
// for a command word holding a NUL byte, and the runtime's error when the
// process cannot be made; the exec runs on the worker pool.
asio::awaitable<std::optional<std::string>> createRegisteredProcess(EngineService& engine, NewProcess process);

// The descriptor-passing server's process creation over `engine`: standard
// input, standard output and, with a third descriptor, standard error; a
// process whose id cannot be handed to its client is taken out of the
// registry and removed in the runtime.
FDSocketServer::CreateProcess fdSocketProcessCreator(std::shared_ptr<EngineService> engine);

}  // namespace mirn
