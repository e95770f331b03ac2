/*
 * Runs start, callback and wait in one try block, so a throwing callback also removes the process
 * before its exception goes on.
 */
#include "engine/container_service/process_run.h"

namespace mirn {

runtime::ExitStatus startAndWait(runtime::ProcessHandle& process, std::optional<double> seconds,
                                 const std::function<void()>& started) {
  try {
    process.start();
    if (started) started();
    return process.wait(seconds);
  } catch (...) {
    try {
      process.remove();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace mirn
