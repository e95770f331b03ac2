// The cgroup hierarchies the engine and its containers live in: which are
// mounted where (v1, or the unified v2 one), the engine's own cgroup, and the
// folders of a container's cgroup in each.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/container.h"

namespace mirn::runtime {

struct CgroupHierarchy {
  // Empty for the unified hierarchy; the name ("name=systemd") alone for a
  // named one.
  std::vector<std::string> controllers;
  std::string mountPoint;
  std::string mountRoot;  // the cgroup that the mount shows at its top
  std::string processPath;  // this process's cgroup in it
};

class CgroupLayout {
 public:
  // From /proc/self/mountinfo and /proc/self/cgroup. Version 1 is used when a
  // v1 memory hierarchy is mounted; otherwise the unified hierarchy, if any.
  static CgroupLayout parse(std::string_view mountInfo, std::string_view procCgroup);
  static CgroupLayout ofThisProcess();

  bool isV2() const { return v2_; }
  // The hierarchies containers are placed in: every v1 one (each mount
  // once, named ones last), or the unified one.
  const std::vector<CgroupHierarchy>& hierarchies() const { return hierarchies_; }
  // The engine's own cgroup: its memory path (v1) or its unified path (v2).
  const std::string& ownPath() const { return ownPath_; }
  bool hasController(std::string_view controller) const;
  // The host folder of a cgroup path in the hierarchy of `controller`.
  std::optional<std::string> folderFor(std::string_view controller, std::string_view cgroupPath) const;
  // The host folders of a cgroup path, one per hierarchy.
  std::vector<std::string> foldersOf(std::string_view cgroupPath) const;

 private:
  bool v2_ = false;
  std::vector<CgroupHierarchy> hierarchies_;
  std::string ownPath_;
};

// The cgroup path of process `pid` in the hierarchy the layout takes its own
// path from (memory on v1, the unified one on v2), as /proc/<pid>/cgroup
// says; none once the process has gone.
std::optional<std::string> cgroupPathOfProcess(const CgroupLayout& layout, pid_t pid);

// The processes a cgroup folder holds (its cgroup.procs); none when the
// folder is gone.
std::vector<pid_t> processesInCgroupFolder(const std::string& folder);

// Joins cgroup paths with one "/" between them.
std::string joinCgroupPath(std::string_view parent, std::string_view child);

// The host folders of `cgroupPath` and of its ancestors that exist now, in
// every hierarchy: what the engine found at its start and must keep.
std::set<std::string> existingCgroupFolders(const CgroupLayout& layout, std::string_view cgroupPath);

// Removes, bottom-up and in every hierarchy, each empty folder of
// `cgroupPath` that is not in `keep` (the runtime creates missing parents).
void removeEmptyCgroups(const CgroupLayout& layout, std::string_view cgroupPath, const std::set<std::string>& keep);

// Whether a memory limit can also bound swap: v1 without swap accounting
// lacks memory.memsw.limit_in_bytes; v2 always can.
bool swapLimitSupported(const CgroupLayout& layout);

// Memory (the working set: usage less inactive file pages, at least 0; the
// limit, 0 when unlimited) and CPU time of a cgroup. A file that is missing
// leaves its section absent; a cgroup that does not exist is invalidState.
ContainerStatistics readCgroupStatistics(const CgroupLayout& layout, std::string_view cgroupPath);

// The cgroup v2 set-up of the engine: it moves itself into `<own>/engine`
// (unless its own cgroup is the root) and enables the memory, cpu and pids
// controllers for its children.
// Throws RuntimeError when it cannot.
void delegateV2Controllers(const CgroupLayout& layout);

}  // namespace mirn::runtime
