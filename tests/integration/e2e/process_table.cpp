#include "e2e/process_table.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "proc_files.h"
#include "process_state.h"

namespace mirn::testing {

namespace {

// The processes for which `matches` holds, given the process's folder in
// /proc.
template <typename Matches>
std::vector<pid_t> processesWhere(Matches matches) {
  std::vector<pid_t> found;
  for (const pid_t pid : processIds()) {
    if (matches(std::filesystem::path("/proc/" + std::to_string(pid)))) found.push_back(pid);
  }
  return found;
}

// The processes called `name` for which `matches` holds.
template <typename Matches>
std::vector<pid_t> processesWhere(const std::string& name, Matches matches) {
  return processesWhere([&](const std::filesystem::path& process) {
    return procFileText(process / "comm") == name + "\n" && matches(process);
  });
}

}  // namespace

std::int64_t statusBytes(pid_t pid, const std::string& name) {
  const std::optional<std::string> value = statusField(pid, name);
  if (!value) return -1;
  std::int64_t kilobytes = 0;
  std::istringstream(*value) >> kilobytes;
  return kilobytes * 1024;
}

long processorTicks(pid_t pid) {
  const std::optional<std::string> text = procFileText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) throw std::runtime_error("process " + std::to_string(pid) + " has ended");
  // The fields after the command's name, which ends at the last ")".
  std::istringstream fields(text->substr(text->rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stol(field);
  }
  return ticks;
}

std::vector<pid_t> processesOf(const std::string& name, const std::string& text) {
  // Arguments are separated by NUL bytes.
  return processesWhere(name, [&text](const std::filesystem::path& process) {
    const std::optional<std::string> arguments = procFileText(process / "cmdline");
    return arguments && arguments->find(text) != std::string::npos;
  });
}

std::vector<pid_t> processesHolding(const std::string& name, const std::string& text) {
  return processesWhere(name, [&text](const std::filesystem::path& process) {
    std::error_code ignored;
    for (const auto& descriptor : std::filesystem::directory_iterator(process / "fd", ignored)) {
      if (std::filesystem::read_symlink(descriptor.path(), ignored).string().find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

std::vector<pid_t> processesInCgroupsHolding(const std::string& text) {
  return processesWhere([&text](const std::filesystem::path& process) {
    const std::optional<std::string> cgroups = procFileText(process / "cgroup");
    return cgroups && cgroups->find(text) != std::string::npos && !hasEnded(std::stoi(process.filename().string()));
  });
}

}  // namespace mirn::testing
