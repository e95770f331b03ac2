#include "runtime/linux/subprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/unique_fd.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/oci_runtime_cli.h"

namespace mirn::runtime {

ProcessResult runProcess(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to run");
  std::vector<std::string> argv = arguments;
  if (argv[0].find('/') == std::string::npos) {
    const char* const path = std::getenv("PATH");
    const auto found = findExecutable(argv[0], path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    if (!found) throw std::system_error(ENOENT, std::generic_category(), "Cannot run " + arguments[0]);
    argv[0] = *found;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // Spawned and awaited through the reaper: the engine is a subreaper, and
  // any other waitpid would race the reaper's thread.
  auto& reaper = ChildReaper::instance();
  pid_t pid = 0;
  try {
    pid = reaper.spawn(SpawnRequest{argv, {}, -1, -1, writeEnd.get()});
  } catch (const std::exception&) {
    throw std::system_error(ENOENT, std::generic_category(), "Cannot run " + arguments[0]);
  }
  writeEnd.reset();

  ProcessResult result;
  char buffer[4096];
  for (;;) {
    const auto count = ::read(readEnd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.standardError.append(buffer, static_cast<std::size_t>(count));
  }
  result.exitCode = exitCodeOf(reaper.wait(pid));
  return result;
}

}  // namespace mirn::runtime
