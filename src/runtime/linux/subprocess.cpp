/*
 * Settles which file to run, hands it to runCommand and reshapes the outcome, so that failures
 * leave here as std::system_error.
 */
#include "runtime/linux/subprocess.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "runtime/linux/command_runner.h"
#include "runtime/linux/oci_runtime_cli.h"

namespace mirn::runtime {

ProcessResult runProcess(const std::vector<std::string>& arguments, std::stop_token stop,
                         const std::vector<int>& inherited) {
  // Must come first, since argv[0] is read below.
  if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "No program to run");
  std::vector<std::string> argv = arguments;
  // A name with a slash is taken as a path and skips the search.
  if (argv[0].find('/') == std::string::npos) {
    const char* const path = std::getenv("PATH");
    // The fixed list serves only when PATH is unset; a PATH set to nothing is searched as it is.
    const auto found = findExecutable(argv[0], path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    if (!found) throw std::system_error(ENOENT, std::generic_category(), "Cannot run " + arguments[0]);
    argv[0] = *found;
  }
  // Spawned and awaited through the child reaper: the engine is a subreaper,
  // and any other waitpid would race the reaper's thread.
  try {
    CommandResult result = runCommand(argv, std::move(stop), std::nullopt, inherited);
    return ProcessResult{result.exitCode, std::move(result.out), std::move(result.err)};
  } catch (const std::exception& error) {
    // Every standard exception of runCommand gets the code ENOENT, so only the text tells the
    // causes apart.
    throw std::system_error(ENOENT, std::generic_category(), "Cannot run " + arguments[0] + ": " + error.what());
  }
}

}  // namespace mirn::runtime
