#include "e2e/process_table.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mirn::testing {

namespace {

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Whether the process of a folder in /proc has ended and waits to be reaped.
bool isZombie(const std::filesystem::path& process) {
  const std::string stat = contentsOf(process / "stat");
  // The state follows the command's name, which ends at the last ")".
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

// The processes for which `matches` holds, given the process's folder in
// /proc.
template <typename Matches>
std::vector<pid_t> processesWhere(Matches matches) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (matches(entry.path())) found.push_back(std::stoi(pid));
  }
  return found;
}

// The processes called `name` for which `matches` holds.
template <typename Matches>
std::vector<pid_t> processesWhere(const std::string& name, Matches matches) {
  return processesWhere([&](const std::filesystem::path& process) {
    return contentsOf(process / "comm") == name + "\n" && matches(process);
  });
}

}  // namespace

std::int64_t statusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(name + ":")) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    std::int64_t kilobytes = 0;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return -1;
}

long processorTicks(pid_t pid) {
  const std::string text = contentsOf("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command's name, which ends at the last ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stol(field);
  }
  return ticks;
}

std::vector<pid_t> processesOf(const std::string& name, const std::string& text) {
  // Arguments are separated by NUL bytes; a process that ended reads empty.
  return processesWhere(name, [&text](const std::filesystem::path& process) {
    return contentsOf(process / "cmdline").find(text) != std::string::npos;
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
    return contentsOf(process / "cgroup").find(text) != std::string::npos && !isZombie(process);
  });
}

}  // namespace mirn::testing
