/*
 * Works out from the kernel's mount table and a process's cgroup listing which cgroup hierarchies
 * are usable, then turns cgroup paths into host folders to read, probe, set up or remove. Parsing
 * joins two texts: mountinfo says where a hierarchy is mounted, and /proc/<pid>/cgroup says which
 * path the process has in it. The layout that results holds either v1 hierarchies or the single
 * unified one, and the free functions branch on isV2() or walk its hierarchies. Clean-up depends
 * on order: the set of folders to keep has to be taken before containers add their own.
 */
#include "runtime/linux/cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/errors.h"
#include "runtime/linux/mount_table.h"

namespace mirn::runtime {
namespace {

// Tells controllers apart from the other super options of a v1 mount, such as "rw" or "xattr". A
// mount whose options match none of these names is taken for a named hierarchy, or skipped if it
// has no name.
constexpr std::string_view kKnownControllers[] = {"cpu",     "cpuacct", "cpuset",   "memory",     "devices",
                                                  "freezer", "net_cls", "blkio",    "perf_event", "net_prio",
                                                  "hugetlb", "pids",    "rdma",     "misc"};

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, and callers drop blank pieces themselves.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "name=systemd" of a named hierarchy, which has no controller.
std::optional<std::string> hierarchyNameOf(std::string_view superOptions) {
  for (auto& option : split(superOptions, ',')) {
    // The "name=" prefix stays on, because /proc/<pid>/cgroup lists a named hierarchy in the same
    // form and v1PathOf compares the two as whole strings.
    if (option.starts_with("name=")) return std::move(option);
  }
  return std::nullopt;
}

// "rw,cpu,cpuacct" gives {"cpu", "cpuacct"}. The order of the options is kept, and parse() relies
// on it when it compares whole lists to find repeated mounts.
std::vector<std::string> controllersOf(std::string_view superOptions) {
  std::vector<std::string> controllers;
  for (auto& option : split(superOptions, ',')) {
    if (std::find(std::begin(kKnownControllers), std::end(kKnownControllers), option) !=
        std::end(kKnownControllers)) {
      controllers.push_back(std::move(option));
    }
  }
  return controllers;
}

// The folder below a mount of a cgroup path, taking the mount's root off.
std::string folderBelow(const CgroupHierarchy& hierarchy, std::string_view cgroupPath) {
  std::string_view relative = cgroupPath;
  // With mount root "/box" and mount point "/sys/fs/cgroup/memory", the path "/box/c1" shrinks to
  // "/c1" and ends as "/sys/fs/cgroup/memory/c1". A path that does not begin with the root is
  // joined whole.
  if (hierarchy.mountRoot != "/" && relative.starts_with(hierarchy.mountRoot)) {
    relative.remove_prefix(hierarchy.mountRoot.size());
  }
  return joinCgroupPath(hierarchy.mountPoint, relative);
}

// The ancestors of a cgroup path and the path itself, shortest first.
std::vector<std::string> pathsDownTo(std::string_view cgroupPath) {
  std::vector<std::string> paths;
  std::string current;
  for (const auto& component : split(cgroupPath, '/')) {
    // Leading, doubled and trailing slashes leave empty components: "/a//b/" gives "/a" and
    // "/a/b". The root "/" gives an empty list, so it is never itself an entry.
    if (component.empty()) continue;
    current += "/" + component;
    paths.push_back(current);
  }
  return paths;
}

void writeControlFile(const std::string& path, std::string_view value) {
  std::ofstream stream(path);
  stream << value;
  // The kernel accepts or refuses a control value at the write itself. Without the flush the text
  // could sit in the buffer until the stream closes, after the check below, and a refusal would go
  // unnoticed. A failed open is caught by the same check.
  stream.flush();
  if (!stream) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "cannot write \"" + std::string(value) + "\" to " + path + ": " + std::strerror(errno));
  }
}

// Text after the digits is ignored, so "4096\n" reads as 4096. Text that does not start with a
// digit, such as "max", and a number too large for 64 bits both give no value.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> readNumber(const std::string& path) { return parseNumber(readTextFile(path)); }

// A value of a flat-keyed file such as memory.stat or cpu.stat.
std::optional<std::uint64_t> readKeyedValue(const std::string& path, std::string_view key) {
  for (const auto& line : split(readTextFile(path), '\n')) {
    const auto space = line.find(' ');
    // The whole word before the space has to match, since v1's memory.stat holds both
    // "inactive_file" and "total_inactive_file".
    if (space != std::string::npos && std::string_view(line).substr(0, space) == key) {
      return parseNumber(std::string_view(line).substr(space + 1));
    }
  }
  return std::nullopt;
}

// v1 reports "no limit" as a huge page-aligned number such as
// 9223372036854771712.
constexpr std::uint64_t kUnlimitedV1 = std::uint64_t{1} << 62;

std::optional<MemoryStatistics> memoryStatistics(const std::string& folder, bool v2) {
  const auto usage = readNumber(folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
  if (!usage) return std::nullopt;
  // On v1 the plain key covers the cgroup alone, while the "total_" one adds the cgroups below it,
  // as the v2 key already does.
  const auto inactive = readKeyedValue(folder + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
  MemoryStatistics memory;
  // The two files are read at different moments, so the inactive part can exceed the usage. Taking
  // the smaller one stops the unsigned subtraction from wrapping: usage 100 and inactive 120 give
  // 0.
  memory.usageBytes = *usage - std::min(*usage, inactive.value_or(0));
  if (v2) {
    // "max" reads as no number, so as no limit.
    memory.limitBytes = readNumber(folder + "/memory.max").value_or(0);
  } else {
    const auto limit = readNumber(folder + "/memory.limit_in_bytes").value_or(0);
    // The threshold is 4611686018427387904, so the v1 "no limit" number lies above it and becomes
    // 0, the same value that v2's "max" ends as.
    memory.limitBytes = limit >= kUnlimitedV1 ? 0 : limit;
  }
  return memory;
}

std::optional<CpuStatistics> cpuStatistics(const std::string& folder, bool v2) {
  if (v2) {
    const auto usec = readKeyedValue(folder + "/cpu.stat", "usage_usec");
    if (!usec) return std::nullopt;
    return CpuStatistics{*usec};
  }
  const auto nanoseconds = readNumber(folder + "/cpuacct.usage");
  if (!nanoseconds) return std::nullopt;
  // v1 counts nanoseconds and v2 microseconds; the division brings both to microseconds, cutting
  // the remainder: 2,500,999 becomes 2,500.
  return CpuStatistics{*nanoseconds / 1000};
}

// What /proc/<pid>/cgroup says: the process's path in each v1 hierarchy
// (by its controllers, or its name) and in the unified one.
struct Memberships {
  // One entry per hierarchy, not per controller: the line "4:cpu,cpuacct:/x" is a single pair of
  // {"cpu", "cpuacct"} and "/x".
  std::vector<std::pair<std::vector<std::string>, std::string>> v1;
  std::optional<std::string> unified;
};

Memberships membershipsIn(std::string_view procCgroup) {
  Memberships memberships;
  for (const auto& line : split(procCgroup, '\n')) {
    // A line reads "id:controllers:path". Only the first two colons separate fields, so a path may
    // contain colons of its own. The empty piece after the final newline has no colon and is
    // skipped.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllerList = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // The unified hierarchy is the line "0::/path". Both the zero and the empty list are required;
    // other lines go to v1, including named ones such as "1:name=systemd:/x".
    if (line.substr(0, first) == "0" && controllerList.empty()) {
      memberships.unified = std::move(path);
    } else {
      memberships.v1.emplace_back(split(controllerList, ','), std::move(path));
    }
  }
  return memberships;
}

// The path in the v1 hierarchy of the first of `controllers` listed.
std::optional<std::string> v1PathOf(const Memberships& memberships, const std::vector<std::string>& controllers) {
  // The process's lines form the outer loop, so the earliest line holding one of the names wins,
  // whatever the order in `controllers`.
  for (const auto& [listed, path] : memberships.v1) {
    for (const auto& controller : controllers) {
      if (std::find(listed.begin(), listed.end(), controller) != listed.end()) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cgroupPathOfProcess(const CgroupLayout& layout, pid_t pid) {
  const std::string text = readTextFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (text.empty()) return std::nullopt;
  const Memberships memberships = membershipsIn(text);
  // parse() takes the layout's own path from the same line, so the two can be compared. They
  // differ when the line is absent: this gives no value, while parse() falls back to "/".
  return layout.isV2() ? memberships.unified : v1PathOf(memberships, {"memory"});
}

std::vector<pid_t> processesInCgroupFolder(const std::string& folder) {
  std::vector<pid_t> pids;
  for (const auto& line : split(readTextFile(folder + "/cgroup.procs"), '\n')) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The whole line has to be a number, which drops the empty piece after the last newline. Zero
    // is refused because it is no process of its own: kill(), for one, takes pid 0 to mean the
    // caller's process group.
    if (error == std::errc() && end == line.data() + line.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

bool swapLimitSupported(const CgroupLayout& layout) {
  if (layout.isV2()) return true;
  // The probe uses the engine's own cgroup because that one exists before there are containers. A
  // v1 layout without the memory controller gives false.
  const auto folder = layout.folderFor("memory", layout.ownPath());
  return folder && std::filesystem::exists(*folder + "/memory.memsw.limit_in_bytes");
}

ContainerStatistics readCgroupStatistics(const CgroupLayout& layout, std::string_view cgroupPath) {
  const auto memoryFolder = layout.folderFor("memory", cgroupPath);
  const auto cpuFolder = layout.folderFor("cpuacct", cgroupPath);
  // On v2 both lookups give the same folder. On v1 they can be separate hierarchies, and one
  // existing folder is enough to go on.
  const bool exists = (memoryFolder && std::filesystem::is_directory(*memoryFolder)) ||
                      (cpuFolder && std::filesystem::is_directory(*cpuFolder));
  if (!exists) {
    throw RuntimeError(RuntimeErrorCode::invalidState,
                       "the container's cgroup " + std::string(cgroupPath) + " does not exist");
  }
  ContainerStatistics statistics;
  if (memoryFolder) statistics.memory = memoryStatistics(*memoryFolder, layout.isV2());
  if (cpuFolder) statistics.cpu = cpuStatistics(*cpuFolder, layout.isV2());
  return statistics;
}

// Trailing slashes of the parent and leading ones of the child are dropped first: "/a/" and "//b"
// give "/a/b", "/" and "a" give "/a", and "/a" with "/" gives "/a". Two empty arguments give "/".
std::string joinCgroupPath(std::string_view parent, std::string_view child) {
  std::string joined(parent);
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  while (!child.empty() && child.front() == '/') child.remove_prefix(1);
  if (child.empty()) return joined.empty() ? "/" : joined;
  if (joined != "/") joined += '/';
  return joined + std::string(child);
}

CgroupLayout CgroupLayout::parse(std::string_view mountInfo, std::string_view procCgroup) {
  const Memberships memberships = membershipsIn(procCgroup);
  // A hierarchy that the process listing does not mention puts the process at the root.
  const auto pathOf = [&](const std::vector<std::string>& controllers) {
    return v1PathOf(memberships, controllers).value_or("/");
  };

  CgroupLayout layout;
  std::vector<CgroupHierarchy> v1;
  std::vector<CgroupHierarchy> named;
  std::optional<CgroupHierarchy> unified;
  for (const auto& entry : parseMountInfo(mountInfo)) {
    if (entry.fsType == "cgroup") {
      auto controllers = controllersOf(entry.superOptions);
      // A named hierarchy such as name=systemd: no limits live there, but the
      // OCI runtime makes a container's cgroup in it too. Its name stands for
      // its controllers.
      const bool isNamed = controllers.empty();
      if (isNamed) {
        auto name = hierarchyNameOf(entry.superOptions);
        if (!name) continue;
        controllers = {std::move(*name)};
      }
      std::vector<CgroupHierarchy>& group = isNamed ? named : v1;
      // One hierarchy can be mounted in several places. Only its first mount is kept; otherwise
      // foldersOf() would return the same cgroup more than once.
      const bool seen = std::any_of(group.begin(), group.end(), [&](const CgroupHierarchy& known) {
        return known.controllers == controllers;
      });
      if (seen) continue;
      // Looked up before the next line moves the controller list into the new entry, after which
      // there would be nothing left to search for.
      const std::string path = pathOf(controllers);
      group.push_back(CgroupHierarchy{std::move(controllers), entry.mountPoint, entry.root, path});
    } else if (entry.fsType == "cgroup2") {
      const std::string unifiedPath = memberships.unified.value_or("");
      // Of several cgroup2 mounts the last one listed is kept, unlike v1, where the first one
      // stays.
      unified = CgroupHierarchy{{}, entry.mountPoint, entry.root, unifiedPath.empty() ? "/" : unifiedPath};
    }
  }
  const bool v1Memory = std::any_of(v1.begin(), v1.end(), [](const CgroupHierarchy& hierarchy) {
    return std::find(hierarchy.controllers.begin(), hierarchy.controllers.end(), "memory") !=
           hierarchy.controllers.end();
  });
  // With v1 memory and a cgroup2 mount side by side, v1 wins and the cgroup2 mount is dropped.
  // With neither, the layout stays empty: isV2() is false, ownPath() is empty and folderFor()
  // finds nothing.
  if (v1Memory) {
    layout.hierarchies_ = std::move(v1);
    layout.hierarchies_.insert(layout.hierarchies_.end(), named.begin(), named.end());
    layout.ownPath_ = pathOf({"memory"});
  } else if (unified) {
    layout.v2_ = true;
    // Copied before the next line moves the hierarchy away.
    layout.ownPath_ = unified->processPath;
    layout.hierarchies_.push_back(std::move(*unified));
  }
  return layout;
}

CgroupLayout CgroupLayout::ofThisProcess() {
  return parse(readTextFile("/proc/self/mountinfo"), readTextFile("/proc/self/cgroup"));
}

bool CgroupLayout::hasController(std::string_view controller) const {
  if (v2_) {
    if (hierarchies_.empty()) return false;
    // The file is one line of names separated by spaces, so the last name carries the newline. The
    // lambda takes its argument by value in order to trim it.
    const auto available = split(readTextFile(hierarchies_.front().mountPoint + "/cgroup.controllers"), ' ');
    return std::any_of(available.begin(), available.end(), [&](std::string name) {
      while (!name.empty() && name.back() == '\n') name.pop_back();
      return name == controller;
    });
  }
  // The path "/" is a placeholder; only whether some hierarchy holds the controller matters here.
  return folderFor(controller, "/").has_value();
}

std::optional<std::string> CgroupLayout::folderFor(std::string_view controller, std::string_view cgroupPath) const {
  for (const auto& hierarchy : hierarchies_) {
    // On v2 the controller name is not checked, so even an unavailable controller gets a folder.
    // Ask hasController() to learn whether it can be used.
    const bool holds = v2_ || std::find(hierarchy.controllers.begin(), hierarchy.controllers.end(), controller) !=
                                  hierarchy.controllers.end();
    if (holds) return folderBelow(hierarchy, cgroupPath);
  }
  return std::nullopt;
}

// The order is that of hierarchies(), and an empty layout gives an empty list, so check for that
// before taking front().
std::vector<std::string> CgroupLayout::foldersOf(std::string_view cgroupPath) const {
  std::vector<std::string> folders;
  for (const auto& hierarchy : hierarchies_) folders.push_back(folderBelow(hierarchy, cgroupPath));
  return folders;
}

std::set<std::string> existingCgroupFolders(const CgroupLayout& layout, std::string_view cgroupPath) {
  // Folder names come from the same folderBelow() as in removeEmptyCgroups(), so the strings match
  // exactly. A set taken after a container's cgroup is made would also protect that cgroup from
  // removal.
  std::set<std::string> existing;
  for (const auto& path : pathsDownTo(cgroupPath)) {
    for (const auto& folder : layout.foldersOf(path)) {
      if (std::filesystem::is_directory(folder)) existing.insert(folder);
    }
  }
  return existing;
}

void removeEmptyCgroups(const CgroupLayout& layout, std::string_view cgroupPath,
                        const std::set<std::string>& keep) {
  auto paths = pathsDownTo(cgroupPath);
  // Children have to go before their parents, since rmdir refuses a cgroup that still has cgroups
  // below it.
  std::reverse(paths.begin(), paths.end());
  for (const auto& hierarchy : layout.hierarchies()) {
    // A break ends the climb in this hierarchy only; the next one starts again from the deepest
    // path. A kept folder stops it because its ancestors existed too, and a failed rmdir because
    // its parents are then not empty. A folder already gone (ENOENT) does not stop it, as its
    // parent may still need removing.
    for (const auto& path : paths) {
      const std::string folder = folderBelow(hierarchy, path);
      if (keep.contains(folder)) break;
      // A cgroup folder goes with rmdir alone, and only when it is empty.
      if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) break;
    }
  }
}

// Does nothing on v1. The layout has to be parsed before the move: one read afterwards would have
// the "engine" leaf as its own path, and a second leaf would be made below it.
void delegateV2Controllers(const CgroupLayout& layout) {
  if (!layout.isV2() || layout.hierarchies().empty()) return;
  const std::string own = layout.foldersOf(layout.ownPath()).front();
  // Only the root cgroup may hold processes and delegate controllers at once:
  // elsewhere the engine first moves itself into a leaf of its own.
  if (layout.ownPath() != "/") {
    const std::string engine = own + "/engine";
    // An existing leaf is accepted, for example one left from an earlier run.
    if (::mkdir(engine.c_str(), 0755) != 0 && errno != EEXIST) {
      throw RuntimeError(RuntimeErrorCode::internal, "cannot create " + engine + ": " + std::strerror(errno));
    }
    // Writing a pid to cgroup.procs moves the process with all its threads. It has to come before
    // the subtree_control write, which the kernel refuses while a cgroup other than the root still
    // holds processes.
    writeControlFile(engine + "/cgroup.procs", std::to_string(::getpid()));
  }
  // The kernel applies these three together or not at all, so one unavailable controller makes the
  // whole write fail and throw.
  writeControlFile(own + "/cgroup.subtree_control", "+memory +cpu +pids");
}

}  // namespace mirn::runtime
