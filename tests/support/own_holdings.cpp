/*
 * Reads a process's threads, open descriptors and children from /proc, and words the growth
 * between two such readings. The process under study may change meanwhile, so entries that vanish
 * during a reading are left out instead of failing it.
 */
#include "own_holdings.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "proc_files.h"

namespace mirn::testing {

namespace {

namespace fs = std::filesystem;

// The first line of a file of /proc; empty when its thread or process is
// gone.
std::string firstLineOf(const fs::path& file) {
  const std::string text = procFileText(file).value_or("");
  return text.substr(0, text.find('\n'));
}

// The parent named in /proc/<pid>/stat, after the command's name (which ends at
// the last ")" and may hold any character); 0 when the process is gone.
pid_t parentOf(const fs::path& folder) {
  const std::string stat = firstLineOf(folder / "stat");
  // For "42 (a) b) S 7 ..." the last ") " is the one before S, so the fields read are state S and
  // parent 7.
  const auto end = stat.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Appends one kind's growth to `out`. The counts decide: if three descriptors closed and three
// others opened, nothing is written.
template <typename Key>
void describeKind(std::ostringstream& out, const char* kind, const char* kinds, const std::map<Key, std::string>& level,
                  const std::map<Key, std::string>& now) {
  if (now.size() <= level.size()) return;
  if (out.tellp() > 0) out << "; ";
  out << kinds << ' ' << level.size() << " → " << now.size() << ", new:";
  const char* separator = " ";
  for (const auto& [id, name] : now) {
    const auto before = level.find(id);
    // An id seen before under another name counts as new, since descriptor numbers are reused.
    // From {3: a} to {3: b, 4: c}, both 3 and 4 are listed.
    if (before != level.end() && before->second == name) continue;
    out << separator << kind << ' ' << id << " (" << name << ')';
    separator = ", ";
  }
}

}  // namespace

OwnHoldings ownHoldingsOf(pid_t pid) {
  const fs::path folder = "/proc/" + std::to_string(pid);
  const std::string program = firstLineOf(folder / "comm");
  OwnHoldings held;
  std::error_code ignored;
  // With an error code the iterator becomes the end iterator when the folder cannot be opened, so
  // a process that is gone yields an empty reading.
  for (const auto& task : fs::directory_iterator(folder / "task", ignored)) {
    const std::string name = firstLineOf(task.path() / "comm");
    // The kernel keeps a thread's name in its own comm, which starts as a copy of its creator's; a
    // renamed thread drops out here.
    if (!name.empty() && name == program) held.threads.emplace(std::stoi(task.path().filename().string()), name);
  }
  for (const auto& entry : fs::directory_iterator(folder / "fd", ignored)) {
    std::error_code gone;
    const fs::path target = fs::read_symlink(entry.path(), gone);
    // A descriptor closed since the listing has no link left to read and is skipped.
    if (!gone) held.descriptors.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  for (const pid_t id : processIds()) {
    const fs::path process = "/proc/" + std::to_string(id);
    // Children are found by scanning all processes for this parent. One that ended meanwhile
    // reports parent 0, which matches no ordinary pid.
    if (parentOf(process) == pid) held.processes.emplace(id, firstLineOf(process / "comm"));
  }
  return held;
}

std::string growthSince(const OwnHoldings& level, const OwnHoldings& now) {
  std::ostringstream out;
  describeKind(out, "thread", "threads", level.threads, now.threads);
  describeKind(out, "descriptor", "descriptors", level.descriptors, now.descriptors);
  describeKind(out, "process", "processes", level.processes, now.processes);
  return out.str();
}

}  // namespace mirn::testing
