/*
 * Gives each test a private installation in a new folder below /tmp, runs the programs in it and
 * checks at the end that nothing of the engine stays on the host. Programs are spawned with their
 * output in files; short runs wait for the end, background ones return a RunningProgram that kills
 * what nobody waited for. A set engine_ or pid_ means a child whose status is not yet collected,
 * so waiting clears it. An engine is started, then given its data root, then ended and waited for
 * before the next start. The destructor shuts down, searches, and only then removes files.
 */
#include "engine/engine_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logic/control/control_socket.h"
#include "platform/unique_fd.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {

namespace fs = std::filesystem;

namespace {

// Generous bounds, so that a broken engine fails a test instead of hanging it.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Children go through the process's one reaper: the test's main started it,
// and its waitpid(-1) would take the status of any child waited for apart.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err) {
  // Appending matters where both paths are the same file, as for the engine's log: two descriptors
  // with offsets of their own would overwrite each other. It also keeps the log of an earlier
  // engine when a second one starts.
  const UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (outFd.get() < 0 || errFd.get() < 0) throw std::runtime_error("cannot open the output of " + arguments[0]);
  return runtime::ChildReaper::instance().spawn(runtime::SpawnRequest{arguments, {}, -1, outFd.get(), errFd.get()});
}

// An exit with status 1 gives 1; a child ended by a signal, such as the SIGKILL after a timeout,
// gives -1, which no exit can give.
int exitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// The wait status; a process still running after `limit` is killed, so a
// hanging program fails its test instead of the whole run.
int waitOrKill(pid_t pid, std::chrono::milliseconds limit = kAnswerLimit) {
  runtime::ChildReaper& reaper = runtime::ChildReaper::instance();
  if (const std::optional<int> status = reaper.waitFor(pid, limit)) return *status;
  ::kill(pid, SIGKILL);
  return reaper.wait(pid);
}

bool isBelow(const std::string& path, const std::string& folder) {
  // The added slash keeps siblings apart: /tmp/me-ab/t is below /tmp/me-ab, /tmp/me-abc is not.
  return path == folder || path.starts_with(folder + "/");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

std::vector<std::string> childrenOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that is not there reads as one without children instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

bool holdsWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so a limit of 0 still tries it once, and it
  // is tried once more after the last sleep. A slow condition can overrun the limit by its own
  // length.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void expectWithin(const std::string& step, std::chrono::steady_clock::duration took, std::chrono::milliseconds bound) {
  const double seconds = std::chrono::duration<double>(took).count();
  const double limit = std::chrono::duration<double>(bound).count();
  std::printf("[ step ] %s: %.3f s of at most %.0f s\n", step.c_str(), seconds, limit);
  // The bound itself is already too long: with a bound of 5 s, exactly 5 s fails. The failure does
  // not stop the test.
  if (took >= bound) ADD_FAILURE() << step << " took " << seconds << " s, at most " << limit << " s";
}

RunningProgram::RunningProgram(pid_t pid, fs::path out, fs::path err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

RunningProgram::~RunningProgram() {
  // Without a pid the status was already collected, and the number may belong to another process
  // by now.
  if (pid_) signalAndWait(SIGKILL);
}

std::string RunningProgram::out() const { return runtime::readTextFile(out_.string()); }

std::string RunningProgram::err() const { return runtime::readTextFile(err_.string()); }

bool RunningProgram::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  return holdsWithin(limit, [&] { return out().find(text) != std::string::npos; });
}

int RunningProgram::signalAndWait(int signal) {
  const pid_t pid = *pid_;
  // Cleared before the signal, so the destructor never signals this pid again. The caller must not
  // have collected the status before: an empty pid_ is not checked for. What returns is the raw
  // wait status, not an exit code.
  pid_.reset();
  ::kill(pid, signal);
  return waitOrKill(pid);
}

std::optional<int> RunningProgram::waitForExit(std::chrono::milliseconds limit) {
  const std::optional<int> status = runtime::ChildReaper::instance().waitFor(*pid_, limit);
  // After a timeout the pid stays, so the caller may wait again and the destructor still kills the
  // program. After a success this must not be called again.
  if (status) pid_.reset();
  return status;
}

EngineHarness::EngineHarness(const std::vector<fs::path>& catalogs) {
  // Short: socket paths must fit 104 bytes.
  std::string pattern = "/tmp/me-XXXXXX";
  // mkdtemp writes the chosen name over the X's in the string itself, which root_ then takes.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  prefix_ = root_ / "prefix";
  dataRoot_ = root_ / "root";
  temporaryFolder_ = root_ / "t";
  fs::create_directories(prefix_ / "bin");
  for (const char* name : {"mirn-engine", "mirn-launch", "mirn"}) {
    // Copies, not links: a program finds its catalog beside its real path.
    fs::copy_file(fs::path(MIRN_TEST_PROGRAMS) / name, prefix_ / "bin" / name);
  }
  const fs::path catalog = prefix_ / "share" / "mirn" / "MirnKit_MirnBundledCatalog.bundle" / "Catalog";
  fs::create_directories(catalog);
  std::vector<fs::path> sources{fs::path(MIRN_TEST_FIXTURES) / "catalog" / "MirnKit_MirnBundledCatalog.bundle" / "Catalog"};
  sources.insert(sources.end(), catalogs.begin(), catalogs.end());
  // All sources merge into one folder, the fixtures first. Nothing is overwritten: a file that two
  // catalogs both have makes the copy throw.
  for (const fs::path& source : sources) fs::copy(source, catalog, fs::copy_options::recursive);
  for (const char* folder : {"home", "config", "data", "cache", "state", "t"}) fs::create_directory(root_ / folder);

  const std::vector<std::pair<std::string, std::optional<std::string>>> environment{
      {"HOME", (root_ / "home").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_STATE_HOME", stateFolder().string()},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"TMPDIR", temporaryFolder_.string()},
      {"MIRN_PREFIX", std::nullopt},
      {"SENTRY_DISABLED", "1"},
  };
  // Kept as members because the destructor still runs programs that need this environment; it
  // clears them after the last one.
  for (const auto& [name, value] : environment) environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
}

EngineHarness::~EngineHarness() {
  try {
    // Whatever serves the data root goes, with its containers, killed when
    // it does not end (and its containers then stopped by the launcher).
    run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", dataRoot_.string(), "--timeout", "120"},
        std::chrono::seconds(180));
  } catch (const std::exception&) {
  }
  if (engine_) {
    ::kill(*engine_, SIGKILL);
    // Also needed when the launcher has ended the engine: as its parent, this process has to
    // collect the status.
    waitOrKill(*engine_);
  }
  std::vector<std::string> left;
  try {
    left = leftovers();
  } catch (const std::exception& error) {
    // An exception must not leave a destructor, so a failed search is reported as a leftover and
    // fails the test too.
    left.push_back(std::string("(the search failed: ") + error.what() + ")");
  }
  std::string listed;
  for (const std::string& line : left) listed += "\n  " + line;
  if (!left.empty()) ADD_FAILURE() << "the engine left behind:" << listed;
  // Not earlier: leftovers() enters the engine's mount namespace through this descriptor, which
  // also keeps that namespace alive once the engine has ended.
  engineMounts_.reset();
  environment_.clear();
  // Never remove files through a filesystem still mounted below the folder.
  std::error_code ignored;
  for (const auto& entry : runtime::parseMountInfo(runtime::readTextFile("/proc/self/mountinfo"))) {
    if (isBelow(entry.mountPoint, root_.string())) return;
  }
  fs::remove_all(root_, ignored);
}

void EngineHarness::startEngine(const std::vector<std::string>& launcher) {
  // The launcher's words come first and the engine's command follows as their arguments. The
  // launcher must end in an exec of the engine: engine_ is the pid spawned here, and signals, the
  // wait and the mount namespace all go by it.
  std::vector<std::string> command = launcher;
  command.insert(command.end(), {program("mirn-engine").string(), "--control-socket", controlSocket().string()});
  engine_ = spawn(command, engineLog(), engineLog());
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    try {
      // The connection only proves that the engine listens and is dropped at once. A
      // ControlSocketError means not yet, and the loop goes on; a failure to open the namespace
      // leaves the method.
      control::ControlClient::connect(controlSocket().string());
      // The engine moved to its own mount namespace, if it does, before it
      // listened.
      const std::string mounts = "/proc/" + std::to_string(*engine_) + "/ns/mnt";
      engineMounts_ = UniqueFd(::open(mounts.c_str(), O_RDONLY | O_CLOEXEC));
      if (!engineMounts_.valid()) throw std::runtime_error("cannot open " + mounts);
      return;
    } catch (const control::ControlSocketError&) {
    }
    // Checked only after a failed connect. The status is collected and engine_ cleared, so the
    // destructor has no dead engine to kill; after a timeout engine_ stays set and the destructor
    // kills it.
    if (runtime::ChildReaper::instance().hasExited(*engine_)) {
      runtime::ChildReaper::instance().wait(*engine_);
      engine_.reset();
      throw std::runtime_error("the engine ended at once:\n" + runtime::readTextFile(engineLog().string()));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the engine did not answer");
    std::this_thread::sleep_for(kPoll);
  }
}

bool EngineHarness::engineLogShows(const std::string& text) const {
  // The log is appended to across starts, so a text that an earlier engine wrote matches as well.
  return holdsWithin(kAnswerLimit, [&] { return runtime::readTextFile(engineLog().string()).find(text) != std::string::npos; });
}

control::ControlClient EngineHarness::control() const {
  control::ControlClient client = control::ControlClient::connect(controlSocket().string());
  client.setReplyTimeout(kAnswerLimit);
  return client;
}

void EngineHarness::reachDataRootThroughLink() {
  fs::create_directories(dataRoot_);
  const fs::path link = root_ / "linked-root";
  fs::create_directory_symlink(dataRoot_, link);
  // From here on the namespace and the programs' arguments are made from the link's path, so this
  // belongs before the engine is configured. A second call throws, as the link exists.
  dataRoot_ = link;
}

control::PingReply EngineHarness::configureAndPing() const {
  control::ControlClient client = control();
  // The engine's command line names only the control socket; the data root reaches it here.
  client.configure(dataRoot_.string());
  return client.ping();
}

int EngineHarness::waitForEngine() {
  const pid_t pid = *engine_;
  const std::optional<int> status = runtime::ChildReaper::instance().waitFor(pid, kAnswerLimit);
  // engine_ stays set on a timeout, which leaves the kill to the destructor.
  if (!status) throw std::runtime_error("the engine did not end");
  engine_.reset();
  return exitStatus(*status);
}

void EngineHarness::shutDown() {
  const ProgramRun shutdown =
      run("mirn-launch", {"--shutdown", "--stop-containers", "--data-root", dataRoot_.string()}, kLaunchBound);
  EXPECT_EQ(shutdown.status, 0) << shutdown.out << shutdown.err;
  EXPECT_EQ(waitForEngine(), 0);
}

std::optional<std::string> EngineHarness::launchAgain() {
  // This overwrites engine_, so the last engine must have been waited for.
  startEngine();
  return configureAndPing().error;
}

ProgramRun EngineHarness::run(const std::string& name, const std::vector<std::string>& arguments,
                              std::chrono::seconds limit) const {
  std::vector<std::string> command{program(name).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runCommand(command, limit);
}

std::vector<std::string> EngineHarness::shellCommand(const std::string& script) const {
  return {"/bin/sh", "-c", "PATH=" + (prefix_ / "bin").string() + ":$PATH; " + script};
}

ProgramRun EngineHarness::shell(const std::string& script, std::chrono::seconds limit) const {
  return runCommand(shellCommand(script), limit);
}

ProgramRun EngineHarness::runCommand(const std::vector<std::string>& command, std::chrono::milliseconds limit) const {
  const fs::path out = root_ / "run.out";
  const fs::path err = root_ / "run.err";
  // spawn() appends, so output of the run before would otherwise show up in this one. The names
  // are fixed: runs on one harness must not overlap.
  fs::remove(out);
  fs::remove(err);
  ProgramRun result;
  result.status = exitStatus(waitOrKill(spawn(command, out, err), limit));
  result.out = runtime::readTextFile(out.string());
  result.err = runtime::readTextFile(err.string());
  return result;
}

std::unique_ptr<RunningProgram> EngineHarness::start(const std::string& name,
                                                     const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{program(name).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return startCommand(command);
}

std::unique_ptr<RunningProgram> EngineHarness::startShell(const std::string& script) const {
  return startCommand(shellCommand(script));
}

std::unique_ptr<RunningProgram> EngineHarness::startCommand(const std::vector<std::string>& command) const {
  // A number for each start, background-1 first, keeps programs that run side by side from sharing
  // files.
  const std::string stem = "background-" + std::to_string(++backgroundRuns_);
  const fs::path out = root_ / (stem + ".out");
  const fs::path err = root_ / (stem + ".err");
  return std::make_unique<RunningProgram>(spawn(command, out, err), out, err);
}

std::string EngineHarness::engineNamespace() const {
  return runtime::ContainerHost::engineNamespaceFor(dataRoot_.string());
}

std::string EngineHarness::runRoot() { return runtime::LinuxRuntimeOptions{}.runRoot; }

std::vector<std::string> EngineHarness::leftovers() const {
  std::vector<std::string> found;
  const std::string engineNamespace = this->engineNamespace();

  std::vector<std::pair<std::string, std::string>> mountTables{{"", runtime::readTextFile("/proc/self/mountinfo")}};
  if (engineMounts_.valid()) {
    // Named by this process's pid, since /proc/self would mean nsenter itself, which does not have
    // the descriptor.
    const std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(engineMounts_.get());
    const ProgramRun table = runCommand({"/usr/bin/nsenter", "--mount=" + held, "/bin/cat", "/proc/self/mountinfo"});
    if (table.status != 0) throw std::runtime_error("cannot read the engine's mount table: " + table.err);
    mountTables.emplace_back(" (in the engine's mount namespace)", table.out);
  }
  const std::string runFolder = runRoot() + "/" + engineNamespace;
  for (const auto& [where, table] : mountTables) {
    for (const auto& entry : runtime::parseMountInfo(table)) {
      if (isBelow(entry.mountPoint, root_.string()) || isBelow(entry.mountPoint, runFolder)) {
        found.push_back("mount " + entry.mountPoint + where);
      }
    }
  }

  for (const std::string& name : childrenOf("/run/netns")) {
    // The closing dash ends the namespace's name, so one that merely begins with the same letters
    // does not match.
    if (name.starts_with("mirn-" + engineNamespace + "-")) found.push_back("network namespace " + name);
  }
  // Brief output names the veth and its peer's index, not the peer's
  // namespace.
  const ProgramRun veths = runCommand({"/usr/sbin/ip", "-br", "link", "show", "type", "veth"});
  if (veths.status != 0) throw std::runtime_error("ip link failed: " + veths.err);
  // A line that begins "veth12@if3" is cut to "veth12". The output shows no owner, so every veth
  // listed counts as left behind.
  for (const std::string& line : lines(veths.out)) found.push_back("veth " + line.substr(0, line.find_first_of(" @")));
  const std::string leases = runRoot() + "/ipam";
  for (const std::string& address : childrenOf(leases)) {
    // A lease is told by its file's content, the engine's namespace and a space, not by its name,
    // the address.
    if (runtime::readTextFile(leases + "/" + address).starts_with(engineNamespace + " ")) found.push_back("lease " + address);
  }
  for (const std::string& id : ociContainers()) found.push_back("container " + id);
  return found;
}

std::vector<std::string> EngineHarness::ociContainers() const {
  const std::string oci = runRoot() + "/" + engineNamespace() + "/oci";
  // No folder means no containers; a failing crun throws, so that an error never passes for an
  // empty list.
  if (!fs::is_directory(oci)) return {};
  const ProgramRun listed = runCommand({"/usr/bin/crun", "--root", oci, "list", "-q"});
  if (listed.status != 0) throw std::runtime_error("crun list failed: " + listed.err);
  return lines(listed.out);
}

}  // namespace mirn::testing
