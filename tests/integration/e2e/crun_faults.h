// The programs the engine runs (its OCI runtime, ip) failing on purpose: a
// wrapper is mounted over the program the engine finds on its search path,
// in a mount namespace made for the engine alone (the host's program stays
// as it is), and per subcommand it runs the real program, fails, hangs,
// kills itself once the real program has run, answers what is no JSON, or
// leaves a process holding its output behind. What it does can change while
// the engine runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace mirn::testing {

enum class CrunFault {
  // Exits 1 without running crun, saying why on standard error.
  fail,
  // Blocks until it is killed, or until its CrunFaults goes (then it fails).
  hang,
  // Runs the real crun, then kills itself with SIGKILL.
  killItself,
  // Writes 200 MB to standard error without running crun, then exits 1.
  flood,
  // Writes a line that is no JSON to standard output without running crun,
  // then exits 0.
  garble,
  // Leaves a process of its own holding its standard output and error (at
  // a create, the container's output pipes) until the test ends it or its
  // CrunFaults goes, then runs the real crun.
  holdOutput,
};

// The faults of any wrapped program (named for the first one wrapped).
using ProgramFault = CrunFault;

// How a wrapped program's subcommand is found in its arguments: past the
// options, the first `words` words ("delete" for crun, "netns add" for ip).
struct SubcommandWords {
  // Options followed by a value, skipped with it.
  std::vector<std::string> optionsWithValue;
  int words = 1;
};

class ProgramFaults {
 public:
  // Wraps the `program` that the engine would find on its search path.
  ProgramFaults(std::string program, SubcommandWords subcommand);
  // Lets the calls that still hang end (they fail) and removes the folder.
  ~ProgramFaults();
  ProgramFaults(const ProgramFaults&) = delete;
  ProgramFaults& operator=(const ProgramFaults&) = delete;

  // The launcher to start the engine with (EngineHarness::startEngine,
  // DemoEngine): it enters a mount namespace of its own, mounts this
  // wrapper over its program there and execs the engine's command line.
  std::vector<std::string> launcher() const;
  // As launcher, with every one of `wrapped` mounted in the one namespace.
  static std::vector<std::string> launcher(const std::vector<const ProgramFaults*>& wrapped);
  // From now on, calls of `subcommand` (crun's create, start, kill, delete,
  // ...; ip's "netns add", ...) meet `fault`.
  void set(const std::string& subcommand, ProgramFault fault);
  // From now on, calls of `subcommand` run the real program.
  void pass(const std::string& subcommand);
  // The calls the wrapper took so far, oldest first, as "<subcommand>
  // <what it did>": "pass", "fail", "hang", "kill", "flood", "garble" or
  // "hold-output".
  std::vector<std::string> calls() const;
  // How many calls so far were `call` ("exec hang").
  std::size_t count(const std::string& call) const;
  // The processes of calls that hang now (the wrapper's own), by pid.
  std::vector<pid_t> hangingProcesses() const;
  // The processes that calls meeting holdOutput left, still alive, by pid.
  std::vector<pid_t> outputHolders() const;

 private:
  void writeFaults() const;

  std::string program_;
  std::filesystem::path folder_;
  std::map<std::string, ProgramFault> faults_;
  // Locked while the object lives: a hanging call waits for this lock.
  UniqueFd hold_;
};

// The OCI runtime, crun.
class CrunFaults : public ProgramFaults {
 public:
  CrunFaults();
};

// ip, whose subcommands are two words ("netns add", "netns del").
class IpFaults : public ProgramFaults {
 public:
  IpFaults();
};

}  // namespace mirn::testing
