/*
 * Drives crun or runc as a child program and reads the state they keep on disk. Short subcommands
 * go through call(), which returns a CommandResult, while create and exec are spawned with the
 * caller's descriptors and only their pid is returned. Except for the version query, each command
 * line comes from command(), so all of them work on the same state root. The init pid and whether
 * a container still awaits its start are read from files under that root, without running the
 * program.
 */
#include "runtime/linux/oci_runtime_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/bounded_text.h"
#include "platform/file_contents.h"
#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

// A runtime's state file is a few hundred bytes.
constexpr std::size_t kMaxStateFileSize = 1024 * 1024;
// Enough of an unreadable answer to see what it was.
constexpr std::size_t kMaxQuotedListAnswer = 200;

}  // namespace

// Tries the folders in order and returns the first match. The loop runs while start <= size so
// that the last folder, which no colon ends, is handled too: for "/usr/bin:/bin" start goes 0, 9,
// 14 and stops past the size of 13.
std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath) {
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
    const std::string folder = searchPath.substr(start, end - start);
    start = end + 1;
    // An empty entry would by shell custom mean the current folder; here it is skipped.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    // The file type is checked as well because access() with X_OK also succeeds on a folder that
    // may be searched.
    if (std::filesystem::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

OciRuntimeCli::OciRuntimeCli(std::string executable, OciRuntimeKind kind, std::string stateRoot, ProgramCalls calls)
    : executable_(std::move(executable)), kind_(kind), stateRoot_(std::move(stateRoot)), calls_(std::move(calls)) {}

std::optional<OciRuntimeCli> OciRuntimeCli::find(const std::string& searchPath, const std::string& stateRoot,
                                                 std::optional<OciRuntimeKind> only, ProgramCalls calls) {
  // The order here is the preference: crun anywhere on the search path wins over runc, even when
  // runc's folder comes first. With `only` set there is no fallback to the other runtime.
  for (const auto kind : {OciRuntimeKind::crun, OciRuntimeKind::runc}) {
    if (only && *only != kind) continue;
    if (auto path = findExecutable(kind == OciRuntimeKind::crun ? "crun" : "runc", searchPath)) {
      return OciRuntimeCli(std::move(*path), kind, stateRoot, calls);
    }
  }
  return std::nullopt;
}

std::string OciRuntimeCli::name() const { return kind_ == OciRuntimeKind::crun ? "crun" : "runc"; }

// Uses the same label as call(), for example "runc start", so that the text names the command as
// it was run.
std::string OciRuntimeCli::overrunText(const std::string& subcommand) const {
  return calls_.overrunText(name() + " " + subcommand);
}

std::string OciRuntimeCli::pendingEndText(const std::string& subcommand) const {
  return calls_.pendingEndText(name() + " " + subcommand);
}

CommandResult OciRuntimeCli::call(const std::string& subcommand, const std::vector<std::string>& argv,
                                  std::stop_token stop) const {
  return calls_.run(name() + " " + subcommand, argv, std::move(stop));
}

std::string OciRuntimeCli::version() const {
  const CommandResult result = call("--version", {executable_, "--version"});
  const std::string& out = result.out;
  // Keeps the first line; when there is no newline, find gives npos and the whole output is
  // returned.
  return out.substr(0, out.find('\n'));
}

std::vector<std::string> OciRuntimeCli::command(const std::optional<std::string>& logFile,
                                                std::initializer_list<std::string> arguments) const {
  // --root and --log are global options of the runtime and must stand before the subcommand, so
  // the arguments are appended last.
  std::vector<std::string> argv{executable_, "--root", stateRoot_};
  if (logFile) {
    argv.push_back("--log");
    argv.push_back(*logFile);
  }
  argv.insert(argv.end(), arguments);
  return argv;
}

pid_t OciRuntimeCli::spawnCreate(const std::string& id, const std::string& bundle, const std::string& pidFile,
                                 const std::string& logFile, int stdoutFd, int stderrFd) const {
  // Returns as soon as the child is spawned; success must be judged from its exit and the pid
  // file. The -1 stands in the place of standard input, for which create has no descriptor to
  // pass.
  return ChildReaper::instance().spawn(SpawnRequest{
      command(logFile, {"create", "--bundle", bundle, "--pid-file", pidFile, id}), {}, -1, stdoutFd, stderrFd});
}

pid_t OciRuntimeCli::spawnExec(const std::string& id, const std::string& processFile, const std::string& pidFile,
                               const std::string& logFile, const std::optional<std::string>& consoleSocket,
                               int stdinFd, int stdoutFd, int stderrFd) const {
  std::vector<std::string> argv = command(logFile, {"exec", "--process", processFile, "--pid-file", pidFile});
  // The console socket is an option of exec and so has to be added before the id, which is why the
  // id is not part of the first list.
  if (consoleSocket) {
    argv.push_back("--console-socket");
    argv.push_back(*consoleSocket);
  }
  argv.push_back(id);
  return ChildReaper::instance().spawn(SpawnRequest{std::move(argv), {}, stdinFd, stdoutFd, stderrFd});
}

CommandResult OciRuntimeCli::start(const std::string& id, const std::string& logFile, std::stop_token stop) const {
  return call("start", command(logFile, {"start", id}), std::move(stop));
}

CommandResult OciRuntimeCli::kill(const std::string& id, const std::string& signal, bool all,
                                  const std::optional<std::string>& logFile) const {
  // Both take --all before the id; runc wants it spelled out, crun accepts -a too.
  return all ? call("kill", command(logFile, {"kill", "--all", id, signal}))
             : call("kill", command(logFile, {"kill", id, signal}));
}

CommandResult OciRuntimeCli::forceDelete(const std::string& id, const std::optional<std::string>& logFile) const {
  // --force also removes a container that is still running, by killing it first.
  return call("delete", command(logFile, {"delete", "--force", id}));
}

// Returns the pid as the runtime recorded it, without checking that the process still lives. An
// absent, unreadable or malformed file gives nullopt, so callers cannot tell these cases apart.
std::optional<pid_t> OciRuntimeCli::recordedInitPid(const std::string& id) const {
  // Each runtime keeps its own file: crun's "status", runc's "state.json".
  const bool isCrun = kind_ == OciRuntimeKind::crun;
  const std::string file = stateRoot_ + "/" + id + "/" + (isCrun ? "status" : "state.json");
  std::optional<std::string> text;
  try {
    text = readFileUpTo(file, kMaxStateFileSize, FileLinks::refuse);
  } catch (const std::exception&) {
    return std::nullopt;  // none, or not the runtime's
  }
  if (!text) return std::nullopt;
  // With exceptions turned off, text that is no JSON gives a discarded value, which fails the
  // is_object() check below.
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  const char* key = isCrun ? "pid" : "init_process_pid";
  if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_number_integer()) return std::nullopt;
  const pid_t pid = parsed[key];
  // Zero and negative numbers mean process groups to kill(2), so they must never be passed on as
  // the pid of one process.
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool OciRuntimeCli::awaitsStart(const std::string& id) const {
  struct stat status{};
  // The runtime keeps this FIFO from create until start, when the waiting init is let go. lstat
  // does not follow a link, so a link of that name does not count, and a missing file reads as not
  // waiting.
  return ::lstat((stateRoot_ + "/" + id + "/exec.fifo").c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

std::vector<std::string> OciRuntimeCli::list() const {
  std::vector<std::string> ids;
  // Without a state root no container was ever recorded there, so the answer is an empty list and
  // the runtime is not run.
  if (!std::filesystem::is_directory(stateRoot_)) return ids;
  const CommandResult result = call("list", command(std::nullopt, {"list", "--format", "json"}));
  if (!result.succeeded()) {
    throw RuntimeError(RuntimeErrorCode::internal, "cannot list the containers of " + stateRoot_ + ": " + result.said());
  }
  // A list cut short would read as fewer containers, or none.
  if (result.outCut) {
    throw RuntimeError(RuntimeErrorCode::internal, "cannot list the containers of " + stateRoot_ + ": " + name() +
                                                       " list wrote more than " + std::to_string(kMaxKeptOutput) +
                                                       " bytes");
  }
  // With no container, crun answers an empty list and runc null. Anything
  // else that is no list of containers is no answer: read as none, it would
  // leave every container of the engine running unseen.
  const auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  // Only a literal null passes here; empty or broken output parses to a discarded value, which is
  // not null and fails as unreadable below.
  if (parsed.is_null()) return ids;
  const auto unreadable = [&] {
    return RuntimeError(RuntimeErrorCode::internal, "cannot list the containers of " + stateRoot_ + ": " + name() +
                                                        " list answered what is no list of containers: " +
                                                        boundedText(result.out, kMaxQuotedListAnswer));
  };
  if (!parsed.is_array()) throw unreadable();
  for (const auto& container : parsed) {
    // One entry without a text id fails the whole call, since skipping it would hide a container
    // from the caller.
    if (!container.is_object() || !container.contains("id") || !container["id"].is_string()) throw unreadable();
    ids.push_back(container["id"]);
  }
  return ids;
}

}  // namespace mirn::runtime
