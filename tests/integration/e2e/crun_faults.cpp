/*
 * Makes a wrapped program misbehave on request by putting a generated shell script in its place.
 * The constructor fills a temporary folder with the script, an empty mount point for the real
 * program, the faults file and a locked file. The command prefix from launcher() mounts script and
 * program into place, so it has to be there when the engine starts. After that, set() and pass()
 * only rewrite the faults file, which the script reads anew at each call, and calls() and count()
 * read the lines the script appends.
 */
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
const char* faultName(ProgramFault fault) {
  // These names must match the case labels in wrapperScript, which runs the real program for a
  // name it has no label for.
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

// Finds the subcommand behind the program's options, looks it up in the
// faults file ("<fault> <subcommand>" lines) and notes the call. The real
// program is mounted at `real` beside it.
std::string wrapperScript(const std::string& program, const fs::path& folder, const SubcommandWords& subcommand) {
  // Joined with '|', the options form one case pattern whose match skips the next argument. With
  // --root among them, `crun --root /r delete k1` skips /r and stops at `delete`.
  std::string valued;
  for (const std::string& option : subcommand.optionsWithValue) valued += (valued.empty() ? "" : "|") + option;
  // The call is noted before its fault acts, so a call that hangs is already in the calls file.
  // The fault comes first in a faults line because `read` gives its last variable the rest of the
  // line, spaces included: `hang netns add` splits into `hang` and `netns add`. With hold-output,
  // or no fault, control passes `esac` and reaches the real program.
  return "#!/bin/sh\n"
         "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
         "folder=" +
         cli::testing::shellQuoted(folder.string()) +
         "\n"
         "subcommand=\n"
         "words=0\n"
         "skip=\n"
         "for argument in \"$@\"; do\n"
         "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
         "  case $argument in\n" +
         (valued.empty() ? "" : "    " + valued + ") skip=1 ;;\n") +
         "    -*) ;;\n"
         "    *) subcommand=\"${subcommand:+$subcommand }$argument\"; words=$((words + 1))\n"
         "       [ \"$words\" -lt " +
         std::to_string(subcommand.words) +
         " ] || break ;;\n"
         "  esac\n"
         "done\n"
         "fault=\n"
         "while read -r kind name; do\n"
         "  if [ \"$name\" = \"$subcommand\" ]; then fault=$kind; break; fi\n"
         "done <\"$folder/faults\"\n"
         "echo \"$subcommand ${fault:-pass}\" >>\"$folder/calls\"\n"
         "case $fault in\n"
         "  fail) echo \"" +
         program +
         " $subcommand: failing as the test asks\" >&2; exit 1 ;;\n"
         // One process that waits for the lock: a kill of it leaves nothing.
         "  hang) exec flock \"$folder/hold\" false ;;\n"
         "  kill) \"$folder/real\" \"$@\"; kill -9 $$ ;;\n"
         "  flood) head -c 209715200 /dev/zero | tr '\\0' x >&2; exit 1 ;;\n"
         "  garble) echo 'crun answers no JSON'; exit 0 ;;\n"
         // Outside any container: the runtime's child, then an orphan.
         "  hold-output) flock \"$folder/hold\" true </dev/null & ;;\n"
         "esac\n"
         "exec \"$folder/real\" \"$@\"\n";
}

std::string foundOnPath(const std::string& name, const std::string& path) {
  const std::optional<std::string> found = runtime::findExecutable(name, path);
  if (!found) throw std::runtime_error("no " + name + " on " + path);
  return *found;
}

}  // namespace

ProgramFaults::ProgramFaults(std::string program, SubcommandWords subcommand) : program_(std::move(program)) {
  std::string pattern = (fs::temp_directory_path() / (program_ + "-faults-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so the pattern then holds the folder's name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  writeFileAtomically(folder_ / "wrapper", wrapperScript(program_, folder_, subcommand), 0755);
  // A bind mount of a file needs an existing target, so the launcher finds an empty one here.
  std::ofstream(folder_ / "real").flush();
  // The script redirects its input from the faults file, so it must exist even before a fault is
  // set.
  writeFaults();
  // An flock lock belongs to the open file description. O_CLOEXEC keeps programs started from here
  // from inheriting it and holding the lock after the destructor.
  hold_ = UniqueFd(::open((folder_ / "hold").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!hold_.valid() || ::flock(hold_.get(), LOCK_EX) != 0) throw std::runtime_error("cannot hold " + folder_.string());
}

ProgramFaults::~ProgramFaults() {
  // Releasing the lock before removing the folder lets the waiting flock processes run their
  // `false` or `true` and end.
  hold_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<std::string> ProgramFaults::launcher() const { return launcher({this}); }

std::vector<std::string> ProgramFaults::launcher(const std::vector<const ProgramFaults*>& wrapped) {
  const std::string systemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
  // The last "sh" is the script's $0; folder and program pairs follow up to "--", then the
  // caller's command line. Each real program is bound to its folder before the wrapper covers it,
  // or the wrapper would end up calling itself. Slave propagation keeps these mounts from reaching
  // the host.
  std::vector<std::string> command{
      foundOnPath("unshare", systemPath),
      "--mount",
      "--propagation",
      "slave",
      foundOnPath("sh", systemPath),
      "-c",
      "while [ \"$1\" != -- ]; do\n"
      "  mount --bind \"$2\" \"$1/real\" && mount --bind \"$1/wrapper\" \"$2\" || exit 1\n"
      "  shift 2\n"
      "done\n"
      "shift && exec \"$@\"",
      "sh"};
  for (const ProgramFaults* faults : wrapped) {
    command.push_back(faults->folder_.string());
    // The program the engine would run: the first on its search path.
    command.push_back(foundOnPath(faults->program_, runtime::LinuxRuntimeOptions{}.searchPath));
  }
  command.push_back("--");
  return command;
}

CrunFaults::CrunFaults()
    : ProgramFaults("crun", {{"--root", "--log", "--log-format", "--log-level", "--cgroup-manager"}, 1}) {}

IpFaults::IpFaults() : ProgramFaults("ip", {{"-n", "-netns"}, 2}) {}

void ProgramFaults::set(const std::string& subcommand, CrunFault fault) {
  faults_[subcommand] = fault;
  writeFaults();
}

void ProgramFaults::pass(const std::string& subcommand) {
  // Calls that already hang stay blocked, since they wait for the lock and not for the faults
  // file.
  faults_.erase(subcommand);
  writeFaults();
}

std::vector<std::string> ProgramFaults::calls() const {
  std::vector<std::string> found;
  // Before the first call there is no such file, and the result is empty.
  std::ifstream file(folder_ / "calls");
  for (std::string line; std::getline(file, line);) found.push_back(line);
  return found;
}

std::size_t ProgramFaults::count(const std::string& call) const {
  const std::vector<std::string> all = calls();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
}

std::vector<pid_t> ProgramFaults::hangingProcesses() const {
  // A hanging call is `flock <folder>/hold false`.
  return processesOf("flock", (folder_ / "hold").string() + '\0' + "false");
}

std::vector<pid_t> ProgramFaults::outputHolders() const {
  // The last argument, `true` here and `false` in a hanging call, tells the two kinds of flock
  // process apart.
  return processesOf("flock", (folder_ / "hold").string() + '\0' + "true");
}

void ProgramFaults::writeFaults() const {
  std::ostringstream lines;
  for (const auto& [subcommand, fault] : faults_) lines << faultName(fault) << ' ' << subcommand << '\n';
  writeFileAtomically(folder_ / "faults", lines.str(), 0644);
}

}  // namespace mirn::testing
