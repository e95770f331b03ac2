// The main process an image describes (Entrypoint, Cmd, Env, WorkingDir,
// User), resolved against the container's root filesystem. Files of the root
// are read as if it were "/": its symbolic links never lead outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/container.h"

namespace mirn::runtime {

inline constexpr const char* kDefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The most of a file in a container's root that the engine reads.
inline constexpr std::size_t kMaxRootFileBytes = 4 * 1024 * 1024;

// A regular file inside `root`, read with every path resolved inside it,
// opened without blocking; absent when it cannot be read or is no regular
// file (a FIFO, socket or device node counts as missing). Throws
// RuntimeError (invalidArgument) when it holds more than kMaxRootFileBytes.
std::optional<std::string> readFileInRoot(const std::string& root, const std::string& path);

// Resolves "name", "uid", "name:group" or "uid:gid" with the root's
// /etc/passwd and /etc/group, including the user's additional groups. Throws
// RuntimeError (invalidArgument) for a name the root does not know or a
// database past kMaxRootFileBytes.
ProcessUser resolveUser(const std::string& root, const std::string& user);

// The process of the image configuration (the JSON of the config blob): args
// Entrypoint + Cmd, its Env (a default PATH if it sets none), WorkingDir or
// "/", and its user.
ContainerProcess processFromImage(const nlohmann::json& imageConfig, const std::string& root);

// What one lookup of an executable may cost, in work counted rather than
// time, so the same image gets the same answer on any machine: the
// different PATH folders it tries (an entry named again counts once) and
// the steps all its paths take together (each part walked and each link
// read; at most 40 links a path, as the kernel allows).
struct ExecutableLookupBounds {
  std::size_t folders = 256;
  std::uint64_t steps = 100000;
};

// Whether `program` names an executable file in the root: a name without "/"
// through the PATH of `env`, else as a path (relative ones from `cwd`).
// Throws RuntimeError (invalidArgument) naming the program when the lookup
// would pass either bound.
bool executableExistsInRoot(const std::string& root, const std::string& program,
                            const std::vector<std::string>& env, const std::string& cwd,
                            const ExecutableLookupBounds& bounds = {});

}  // namespace mirn::runtime
