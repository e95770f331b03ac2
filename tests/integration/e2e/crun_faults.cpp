#include "e2e/crun_faults.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "e2e/process_table.h"
#include "platform/atomic_file.h"
#include "program_run.h"
#include "runtime/linux/container_host.h"

namespace mirn::testing {

namespace fs = std::filesystem;

namespace {

// The name of each fault in the faults file and in the calls.
const char* faultName(CrunFault fault) {
  switch (fault) {
    case CrunFault::fail:
      return "fail";
    case CrunFault::hang:
      return "hang";
    case CrunFault::killItself:
      return "kill";
    case CrunFault::flood:
      return "flood";
    case CrunFault::garble:
      return "garble";
    case CrunFault::holdOutput:
      return "hold-output";
  }
  return "pass";
}

// Finds the subcommand behind crun's global options, looks it up in the
// faults file ("<subcommand> <fault>" lines) and notes the call. The real
// crun is mounted at real-crun beside it.
std::string wrapperScript(const fs::path& folder) {
  return "#!/bin/sh\n"
         "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
         "folder=" +
         cli::testing::shellQuoted(folder.string()) +
         "\n"
         "subcommand=\n"
         "skip=\n"
         "for argument in \"$@\"; do\n"
         "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
         "  case $argument in\n"
         "    --root|--log|--log-format|--log-level|--cgroup-manager) skip=1 ;;\n"
         "    -*) ;;\n"
         "    *) subcommand=$argument; break ;;\n"
         "  esac\n"
         "done\n"
         "fault=$(awk -v name=\"$subcommand\" '$1 == name { print $2; exit }' \"$folder/faults\" 2>/dev/null)\n"
         "echo \"$subcommand ${fault:-pass}\" >>\"$folder/calls\"\n"
         "case $fault in\n"
         "  fail) echo \"crun $subcommand: failing as the test asks\" >&2; exit 1 ;;\n"
         // One process that waits for the lock: a kill of it leaves nothing.
         "  hang) exec flock \"$folder/hold\" false ;;\n"
         "  kill) \"$folder/real-crun\" \"$@\"; kill -9 $$ ;;\n"
         "  flood) head -c 209715200 /dev/zero | tr '\\0' x >&2; exit 1 ;;\n"
         "  garble) echo 'crun answers no JSON'; exit 0 ;;\n"
         // Outside any container: the runtime's child, then an orphan.
         "  hold-output) flock \"$folder/hold\" true </dev/null & ;;\n"
         "esac\n"
         "exec \"$folder/real-crun\" \"$@\"\n";
}

std::string foundOnPath(const std::string& name, const std::string& path) {
  const std::optional<std::string> found = runtime::findExecutable(name, path);
  if (!found) throw std::runtime_error("no " + name + " on " + path);
  return *found;
}

}  // namespace

CrunFaults::CrunFaults() {
  std::string pattern = (fs::temp_directory_path() / "crun-faults-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  writeFileAtomically(folder_ / "crun", wrapperScript(folder_), 0755);
  std::ofstream(folder_ / "real-crun").flush();
  writeFaults();
  hold_ = UniqueFd(::open((folder_ / "hold").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!hold_.valid() || ::flock(hold_.get(), LOCK_EX) != 0) throw std::runtime_error("cannot hold " + folder_.string());
}

CrunFaults::~CrunFaults() {
  hold_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<std::string> CrunFaults::launcher() const {
  const std::string systemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
  // The crun the engine would run: the first on its search path.
  const std::string crun = foundOnPath("crun", runtime::LinuxRuntimeOptions{}.searchPath);
  return {foundOnPath("unshare", systemPath),
          "--mount",
          "--propagation",
          "slave",
          foundOnPath("sh", systemPath),
          "-c",
          "mount --bind \"$2\" \"$1/real-crun\" && mount --bind \"$1/crun\" \"$2\" && shift 2 && exec \"$@\"",
          "sh",
          folder_.string(),
          crun};
}

void CrunFaults::set(const std::string& subcommand, CrunFault fault) {
  faults_[subcommand] = fault;
  writeFaults();
}

void CrunFaults::pass(const std::string& subcommand) {
  faults_.erase(subcommand);
  writeFaults();
}

std::vector<std::string> CrunFaults::calls() const {
  std::vector<std::string> found;
  std::ifstream file(folder_ / "calls");
  for (std::string line; std::getline(file, line);) found.push_back(line);
  return found;
}

std::size_t CrunFaults::count(const std::string& call) const {
  const std::vector<std::string> all = calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
}

std::vector<pid_t> CrunFaults::hangingProcesses() const {
  // A hanging call is `flock <folder>/hold false`.
  return processesOf("flock", (folder_ / "hold").string() + '\0' + "false");
}

std::vector<pid_t> CrunFaults::outputHolders() const {
  return processesOf("flock", (folder_ / "hold").string() + '\0' + "true");
}

void CrunFaults::writeFaults() const {
  std::ostringstream lines;
  for (const auto& [subcommand, fault] : faults_) lines << subcommand << ' ' << faultName(fault) << '\n';
  writeFileAtomically(folder_ / "faults", lines.str(), 0644);
}

}  // namespace mirn::testing
