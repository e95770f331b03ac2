/*
 * Loads the completion scripts printed by `mirn completions` into real bash, fish and zsh and
 * checks what they offer. The script is first written to a file in the test's folder and then
 * sourced or found by the shell. Bash and fish can be asked for candidates directly; zsh is
 * checked through its registration table and by typing into a terminal. The shells start without
 * the user's settings, so that these cannot change the outcome.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

class CompletionScripts : public MirnProcess {
 public:
  // The script, written where the shells can read it.
  std::string scriptFile(const std::string& shell, const std::string& name) {
    const auto result = mirn({"completions", shell});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string path = root_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a shell reads it.
    std::ofstream(path) << result.out;
    return path;
  }
};

// An empty last word stands for a cursor after a blank, where everything that fits is offered.
struct BashCase {
  std::vector<std::string> words;  // the last one is being completed
  std::vector<std::string> offered;
};

TEST_F(CompletionScripts, BashOffersTheTreeWithoutAnyPackage) {
  const std::string script = scriptFile("bash", "mirn.bash");
  // Several cases put an option with a value before the word: the value (/tmp/x, db) must be
  // skipped and not taken for a subcommand.
  const std::vector<BashCase> cases{
      {{"mirn", "co"}, {"completions"}},
      {{"mirn", "-o", ""}, {"table", "json"}},
      {{"mirn", "--output", "j"}, {"json"}},
      {{"mirn", "--socket", "/tmp/x", "app", "info", "notices", ""}, {"list", "ls", "dismiss", "restore", "--help", "-h"}},
      {{"mirn", "app", "r"}, {"restart", "remove", "rm", "resources"}},
      {{"mirn", "system", "config", "mirror", "r"}, {"remove", "rm"}},
      {{"mirn", "completions", ""}, {"bash", "zsh", "fish", "-h", "--help"}},
      {{"mirn", "app", "logs", "--t"}, {"--tail"}},
      {{"mirn", "app", "logs", "--container", "db", "--f"}, {"--follow"}},
  };
  for (const auto& [words, offered] : cases) {
    std::string array;
    for (const auto& word : words) array += " " + shellQuoted(word);
    // Does by hand what bash does on Tab: fills COMP_WORDS and COMP_CWORD, calls the function and
    // reads COMPREPLY. COMP_CWORD counts from zero, so for "mirn co" it is 1.
    const auto result = runProgram({"bash", "--norc", "--noprofile", "-c",
                                    "source " + shellQuoted(script) + "; COMP_WORDS=(" + array +
                                        "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                        "; _mirn; printf '%s\\n' \"${COMPREPLY[@]}\""});
    auto got = lines(result.out);
    auto expected = offered;
    // Both sides are sorted, since only the set of offered words matters.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << words.back() << " " << result.err;
  }
  // The cases above call _mirn directly, so this separately checks that bash would call it for
  // mirn.
  const auto registered = runProgram({"bash", "--norc", "--noprofile", "-c", "source " + shellQuoted(script) + "; complete -p mirn"});
  EXPECT_EQ(registered.out, "complete -F _mirn mirn\n");
}

TEST_F(CompletionScripts, FishOffersWordsWithTheirAbstracts) {
  const std::string script = scriptFile("fish", "mirn.fish");
  // `complete -C` prints the candidates for a command line, one per line, with a tab between word
  // and description. A blank at the end of the line begins a new, empty word.
  const auto complete = [&](const std::string& line) {
    const auto result = runProgram({"fish", "--no-config", "-c",
                                    "source " + shellQuoted(script) + "; complete -C" + shellQuoted(line)});
    EXPECT_EQ(result.err, "");
    return lines(result.out);
  };
  const auto top = complete("mirn ");
  EXPECT_NE(std::find(top.begin(), top.end(), "app\tManage installed app instances."), top.end());
  EXPECT_NE(std::find(top.begin(), top.end(), "completions\tGenerate shell completion scripts."), top.end());
  EXPECT_EQ(complete("mirn -o "), (std::vector<std::string>{"json", "table"}));
  const auto notices = complete("mirn app info notices d");
  EXPECT_EQ(notices, (std::vector<std::string>{"dismiss\tDismiss a notice for an app instance."}));
  EXPECT_EQ(complete("mirn completions z"),
            (std::vector<std::string>{"zsh\tThe shell to generate completions for (bash, zsh, fish)."}));
}

TEST_F(CompletionScripts, ZshRegistersFromFpathAndWhenSourced) {
  const std::string folder = root_ + "/zsh";
  // The folder must exist first, because the stream in scriptFile does not create it. The file has
  // to be called _mirn, as compinit looks only at names that begin with an underscore.
  std::filesystem::create_directories(folder);
  scriptFile("zsh", "zsh/_mirn");
  // -u accepts the folder without the question about insecure directories, and -d keeps the dump
  // file out of the home folder.
  const auto fromFpath = runProgram({"zsh", "-f", "-c",
                                     "fpath=(" + shellQuoted(folder) +
                                         " $fpath); autoload -U compinit; compinit -u -d " +
                                         shellQuoted(root_ + "/zcompdump") + "; print ${_comps[mirn]}"});
  EXPECT_EQ(fromFpath.out, "_mirn\n") << fromFpath.err;
  // The folder is not on fpath here and a dump file of its own is used, so the entry can come only
  // from sourcing the script.
  const auto sourced = runProgram({"zsh", "-f", "-c",
                                   "autoload -U compinit; compinit -u -d " + shellQuoted(root_ + "/zcompdump2") +
                                       "; source " + shellQuoted(folder + "/_mirn") + "; print ${_comps[mirn]}"});
  EXPECT_EQ(sourced.out, "_mirn\n") << sourced.err;
}

TEST_F(CompletionScripts, ZshCompletesInATerminal) {
  const std::string script = scriptFile("zsh", "_mirn");
  TmuxSession terminal(root_, "env -i TERM=xterm HOME=" + shellQuoted(root_) + " zsh -f");
  terminal.typeLine("autoload -U compinit; compinit -u -d " + shellQuoted(root_ + "/zcompdump") + "; source " +
                    shellQuoted(script) + "; echo ready");
  // The typed command itself contains "ready"; the line break before it makes sure that the output
  // of echo is meant, at the start of a line.
  ASSERT_TRUE(terminal.waitFor("\nready")) << terminal.screen();
  // The screen shows no blanks at the ends of lines.
  terminal.type("mirn app inf");
  terminal.press("Tab");
  // Completion runs while the test goes on, so each step waits for its result on the screen before
  // typing more.
  ASSERT_TRUE(terminal.waitFor("mirn app info")) << terminal.screen();
  terminal.type("noti");
  terminal.press("Tab");
  ASSERT_TRUE(terminal.waitFor("mirn app info notices")) << terminal.screen();
  // Clears the line, so that the next completion starts from an empty command line.
  terminal.press("C-u");
  terminal.type("mirn -o j");
  terminal.press("Tab");
  EXPECT_TRUE(terminal.waitFor("mirn -o json")) << terminal.screen();
}

}  // namespace
}  // namespace mirn::cli::testing
