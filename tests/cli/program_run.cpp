/*
 * Runs a program with its three standard streams on temporary files, waits for it to end and reads
 * the files back. Files are used instead of pipes, so a child with much output cannot block while
 * the parent waits for it. The tmux session is built on the same call: each of its methods runs
 * one short tmux client, and the server's socket path is all they share.
 */
#include "program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rpc_harness.h"

extern char** environ;

namespace mirn::cli::testing {

namespace {

// Creates a file that holds `contents` and returns its path; whoever calls it has to unlink the
// file. mkstemp writes the chosen name over the X's in `pattern`, which is why the pattern itself
// is returned.
std::string temporaryFile(const std::string& contents) {
  std::string pattern = "/tmp/mirn-run-XXXXXX";
  const int file = ::mkstemp(pattern.data());
  if (file < 0) throw std::runtime_error("mkstemp failed");
  if (!contents.empty() && ::write(file, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    ::close(file);
    throw std::runtime_error("write failed");
  }
  ::close(file);
  return pattern;
}

std::string readAndRemove(const std::string& path) {
  std::ostringstream text;
  // An empty file sets the stream's fail bit here, but str() still gives the empty string.
  text << std::ifstream(path).rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::optional<std::map<std::string, std::string>>& environment,
                         const std::string& input) {
  const std::string inputPath = temporaryFile(input);
  const std::string outPath = temporaryFile("");
  const std::string errPath = temporaryFile("");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
  // The output files exist already, so the mode of 0 is never applied.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_TRUNC, 0);

  // argv needs writable char pointers, so the arguments are copied. The copies must stay unchanged
  // until the spawn, since argv points into them.
  std::vector<std::string> argumentTexts = arguments;
  std::vector<char*> argv;
  for (auto& argument : argumentTexts) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentTexts;
  std::vector<char*> envp;
  if (environment) {
    for (const auto& [name, value] : *environment) environmentTexts.push_back(name + "=" + value);
    // Pointers are taken only once the vector is complete: growing it could move the strings and
    // leave earlier pointers dangling.
    for (auto& entry : environmentTexts) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  pid_t child = -1;
  // The program is looked up on this process's PATH, not on the one in `environment`. Failure
  // comes back as the return value.
  const int spawned =
      ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  if (spawned == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::unlink(inputPath.c_str());
  result.out = readAndRemove(outPath);
  result.err = readAndRemove(errPath);
  // Thrown only now, so that the temporary files are gone by then.
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments.front());
  return result;
}

// `shellCommand` goes into the script as it is, so its words must already be quoted for sh. The
// empty configuration keeps a user's tmux settings out.
TmuxSession::TmuxSession(const std::string& folder, const std::string& shellCommand)
    : socket_(folder + "/tmux.sock") {
  // The pane stays after the command ends, so its last lines can be read.
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40", "sh", "-c",
        shellCommand + "; echo \"[exit $?]\"; exec sleep 3600"});
}

// Ends the pane's sleep too. The folder must still exist, as the server is reached through the
// socket in it.
TmuxSession::~TmuxSession() { tmux({"kill-server"}); }

void TmuxSession::typeLine(const std::string& text) {
  type(text);
  press("Enter");
}

void TmuxSession::type(const std::string& text) {
  // With -l the text is typed literally: "Enter" gives five letters, not the key.
  if (!text.empty()) tmux({"send-keys", "-l", text});
}

void TmuxSession::press(const std::string& key) { tmux({"send-keys", key}); }

void TmuxSession::resize(int columns, int rows) {
  tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

void TmuxSession::endInput() { press("C-d"); }

std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p"}); }

std::string TmuxSession::paneSize() const {
  std::string size = tmux({"display-message", "-p", "#{pane_height} #{pane_width}"});
  while (!size.empty() && size.back() == '\n') size.pop_back();
  return size;
}

bool TmuxSession::waitFor(const std::string& text) const {
  // Searches the visible screen only, where rows are joined by line ends; `text` may span rows if
  // it contains them.
  return wire::testing::eventually([&] { return screen().find(text) != std::string::npos; });
}

std::string TmuxSession::tmux(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"tmux", "-S", socket_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Only standard output is passed on, so a tmux command that fails without output gives an empty
  // string.
  return runProgram(command).out;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  // "a\n\nb\n" gives "a", "" and "b"; a final line end adds no empty line, and empty text gives no
  // lines.
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

}  // namespace mirn::cli::testing
