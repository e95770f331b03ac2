/*
 * Turns the command tree into completion scripts for bash, zsh and fish. The tree is first
 * flattened into one Node per command, keyed by its path; each generator then writes the nodes out
 * as case branches or completion rules. When the user completes, the script walks the typed words
 * from branch to branch, tracking the path and whether the next word is an option's value. It then
 * offers that option's values, file names, or the words of the command it reached.
 */
#include "cli/completion_scripts.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/command_tree.h"
#include "logic/text_join.h"

namespace mirn::cli {

namespace {

// One word to offer and the text shown beside it; the bash script uses the word alone.
struct Entry {
  std::string word;
  std::string description;
};

// An option whose next word is its value, with the values it accepts when
// they form a fixed list.
struct ValueOption {
  std::vector<std::string> names;
  // Without a list the scripts offer file names instead.
  std::optional<std::vector<std::string>> values;
};

// One command of the tree as the scripts see it.
struct Node {
  std::string path;  // "" for the root, else the names below it, as in "app info show"
  std::vector<std::pair<std::string, std::string>> children;  // name or alias, then the child's path
  std::vector<Entry> entries;                                  // the words offered here
  std::vector<ValueOption> valueOptions;
};

// Names with their dashes, as the user types them, long ones first: "--quiet", then "-q".
std::vector<std::string> optionNames(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  return names;
}

// The options and fixed positional values of `command`.
void addArguments(const CommandTree& tree, const CLI::App& command, Node& node) {
  for (const CLI::Option* option : command.get_options()) {
    const auto* values = tree.valueListOf(*option);
    // A positional has no name to offer, so only its fixed values become entries; a free one, such
    // as an instance name, adds nothing.
    if (option->get_positional()) {
      if (values != nullptr) {
        for (const auto& value : *values) node.entries.push_back({value, option->get_description()});
      }
      continue;
    }
    const auto names = optionNames(*option);
    for (const auto& name : names) node.entries.push_back({name, option->get_description()});
    // Plain flags expect no value and must stay out: the scripts would step over the word after
    // one and could miss a command name there.
    if (option->get_expected_min() > 0) {
      node.valueOptions.push_back({names, values ? std::optional(*values) : std::nullopt});
    }
  }
}

// Appends the node of `command`, then those below it, depth first. An alias adds a word that leads
// to the path of the real name, so "rm" and "remove" reach the same node and an alias needs none
// of its own.
void collect(const CommandTree& tree, const CLI::App& command, const std::string& path, std::vector<Node>& nodes) {
  Node node{path, {}, {}, {}};
  // The filter that accepts everything is needed: without one, CLI11 returns only the subcommands
  // that were parsed.
  const auto children = command.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* child : children) {
    const std::string childPath = path.empty() ? child->get_name() : path + " " + child->get_name();
    node.children.emplace_back(child->get_name(), childPath);
    node.entries.push_back({child->get_name(), child->get_description()});
    for (const auto& alias : child->get_aliases()) {
      node.children.emplace_back(alias, childPath);
      node.entries.push_back({alias, child->get_description()});
    }
  }
  addArguments(tree, command, node);
  // What the default subcommand takes is offered at its group too.
  if (const auto defaultName = tree.defaultSubcommand(command)) {
    for (const CLI::App* child : children) {
      // This also files the default's value options under the group's path, so the scripts step
      // over their values when the default's name was left out.
      if (child->get_name() == *defaultName) addArguments(tree, *child, node);
    }
  }
  // A word offered twice (the help flags of a group and of its default) once.
  std::vector<Entry> unique;
  // The first occurrence stays, so the group's own description wins over the one from its default,
  // and the order is kept.
  for (auto& entry : node.entries) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Entry& e) { return e.word == entry.word; });
    if (!seen) unique.push_back(std::move(entry));
  }
  node.entries = std::move(unique);
  nodes.push_back(std::move(node));
  for (const CLI::App* child : children) {
    collect(tree, *child, path.empty() ? child->get_name() : path + " " + child->get_name(), nodes);
  }
}

std::vector<Node> nodesOf(const CommandTree& tree) {
  std::vector<Node> nodes;
  collect(tree, tree.root(), "", nodes);
  return nodes;
}

// Single-quoted for sh, bash and zsh.
std::string quoted(const std::string& text) {
  std::string result = "'";
  // Nothing can be escaped inside single quotes here, so a quote closes them, adds an escaped
  // quote and opens them again: it's becomes 'it'\''s'.
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// Single-quoted for fish.
std::string fishQuoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) {
    // Fish does read a backslash before a quote or another backslash inside single quotes, so both
    // get one: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') result += '\\';
    result += c;
  }
  return result + "'";
}

std::vector<std::string> entryWords(const Node& node) {
  std::vector<std::string> words;
  for (const auto& entry : node.entries) words.push_back(entry.word);
  return words;
}

// `line(node, option, name)` for every name of every option that takes a value.
template <class Line>
std::string valueOptionLines(const std::vector<Node>& nodes, Line line) {
  std::string text;
  for (const auto& node : nodes) {
    for (const auto& option : node.valueOptions) {
      for (const auto& name : option.names) text += line(node, option, name);
    }
  }
  return text;
}

// The shared walk, in bash and zsh syntax: `cmdpath` follows the command
// names typed so far, stepping over option values.
std::string pathWalk(const std::vector<Node>& nodes, const std::string& wordsExpression) {
  std::string text = "    if ((skip)); then skip=0; continue; fi\n    case \"$cmdpath:" + wordsExpression + "\" in\n";
  // Value options are matched before command names. The branch leaves the path alone and sets
  // skip, so the next pass drops the value, even one that is spelled like a command.
  text += valueOptionLines(nodes, [](const Node& node, const ValueOption&, const std::string& name) {
    return "      " + quoted(node.path + ":" + name) + ") skip=1; continue;;\n";
  });
  text += "    esac\n    case \"$cmdpath:" + wordsExpression + "\" in\n";
  for (const auto& node : nodes) {
    // A word without a branch, such as a flag or an instance name, leaves the path where it was.
    for (const auto& [word, childPath] : node.children) {
      text += "      " + quoted(node.path + ":" + word) + ") cmdpath=" + quoted(childPath) + ";;\n";
    }
  }
  return text + "    esac\n";
}

}  // namespace

std::string bashCompletionScript(const CommandTree& tree) {
  const auto nodes = nodesOf(tree);
  // COMP_WORDS[0] is the program itself, so the walk starts at 1; it stops before the word being
  // completed, which must not change the path.
  std::string text =
      "# bash completion for mirn\n"
      "_mirn() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  local cmdpath=\"\" skip=0 i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  text += pathWalk(nodes, "${COMP_WORDS[i]}");
  text += "  done\n  case \"$cmdpath:$prev\" in\n";
  // compgen -W splits its list at blanks, hence the join with spaces. The "--" keeps a current
  // word such as "--fo" from being read as an option of compgen. The return keeps the path's own
  // words from replacing the values.
  text += valueOptionLines(nodes, [](const Node& node, const ValueOption& option, const std::string& name) {
    return "    " + quoted(node.path + ":" + name) + ") COMPREPLY=($(compgen " +
           (option.values ? "-W " + quoted(joined(*option.values, " ")) : std::string("-f")) + " -- \"$cur\")); return;;\n";
  });
  text += "  esac\n  case \"$cmdpath\" in\n";
  for (const auto& node : nodes) {
    text += "    " + quoted(node.path) + ") COMPREPLY=($(compgen -W " + quoted(joined(entryWords(node), " ")) +
            " -- \"$cur\"));;\n";
  }
  text += "  esac\n}\ncomplete -F _mirn mirn";
  return text;
}

std::string zshCompletionScript(const CommandTree& tree) {
  const auto nodes = nodesOf(tree);
  // zsh counts words from 1 with the program included, so this walk starts at 2 where the bash one
  // starts at 1.
  std::string text =
      "#compdef mirn\n"
      "_mirn() {\n"
      "  local cmdpath=\"\" skip=0 i\n"
      "  local -a entries\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n";
  text += pathWalk(nodes, "${words[i]}");
  text += "  done\n  case \"$cmdpath:${words[CURRENT-1]}\" in\n";
  text += valueOptionLines(nodes, [](const Node& node, const ValueOption& option, const std::string& name) {
    return "    " + quoted(node.path + ":" + name) + ") " +
           (option.values ? "compadd -- " + joined(*option.values, " ") : std::string("_files")) + "; return;;\n";
  });
  text += "  esac\n  case \"$cmdpath\" in\n";
  for (const auto& node : nodes) {
    text += "    " + quoted(node.path) + ") entries=(";
    // _describe takes word and description as one text, parted by a colon.
    for (const auto& entry : node.entries) text += " " + quoted(entry.word + ":" + entry.description);
    text += " );;\n";
  }
  // When the file is autoloaded from fpath, its body runs as _mirn itself, so it must complete at
  // once or the first attempt would offer nothing. When it is sourced, it only registers the
  // function.
  text +=
      "  esac\n"
      "  _describe -t commands mirn entries\n"
      "}\n"
      "if [[ \"${funcstack[1]}\" == _mirn ]]; then\n"
      "  _mirn \"$@\"\n"
      "else\n"
      "  compdef _mirn mirn\n"
      "fi";
  return text;
}

std::string fishCompletionScript(const CommandTree& tree) {
  const auto nodes = nodesOf(tree);
  // `commandline -opc` gives the words before the cursor without the one being typed; dropping the
  // first removes the program name.
  std::string text =
      "# fish completion for mirn\n"
      "function __mirn_path\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -l cmdpath ''\n"
      "    set -l skip 0\n"
      "    for word in $tokens\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch \"$cmdpath:$word\"\n";
  text += valueOptionLines(nodes, [](const Node& node, const ValueOption&, const std::string& name) {
    return "            case " + fishQuoted(node.path + ":" + name) + "\n                set skip 1\n                continue\n";
  });
  text += "        end\n        switch \"$cmdpath:$word\"\n";
  for (const auto& node : nodes) {
    for (const auto& [word, childPath] : node.children) {
      text += "            case " + fishQuoted(node.path + ":" + word) + "\n                set cmdpath " +
              fishQuoted(childPath) + "\n";
    }
  }
  // The helper prints both results as one text for the conditions to compare: "0:app info" means
  // at that path, "1:app info" that the last word is an option there still waiting for its value.
  text +=
      "        end\n"
      "    end\n"
      "    echo \"$skip:$cmdpath\"\n"
      "end\n"
      "# At the command path, with no option waiting for its value.\n"
      "function __mirn_is\n"
      "    test (__mirn_path) = \"0:$argv[1]\"\n"
      "end\n"
      "# Right after the option $argv[2] of the command path.\n"
      "function __mirn_after\n"
      "    set -l tokens (commandline -opc)\n"
      "    test (__mirn_path) = \"1:$argv[1]\"; and test \"$tokens[-1]\" = \"$argv[2]\"\n"
      "end\n"
      "complete -c mirn -f\n";
  // After an option that takes a value: its values, or file names.
  text += valueOptionLines(nodes, [](const Node& node, const ValueOption& option, const std::string& name) {
    // Quoted twice: the inner quotes are for the condition, which fish evaluates at completion
    // time, the outer ones for the line itself. -F brings back the file names that `complete -c
    // mirn -f` turned off.
    return "complete -c mirn -n " + fishQuoted("__mirn_after " + fishQuoted(node.path) + " " + fishQuoted(name)) +
           (option.values ? " -x -a " + fishQuoted(joined(*option.values, " ")) : std::string(" -F")) + "\n";
  });
  for (const auto& node : nodes) {
    for (const auto& entry : node.entries) {
      text += "complete -c mirn -n " + fishQuoted("__mirn_is " + fishQuoted(node.path)) + " -a " +
              fishQuoted(entry.word) + " -d " + fishQuoted(entry.description) + "\n";
    }
  }
  // Drops the last newline, so the script ends without one like the other two. The fixed head
  // means the text is not empty here.
  text.pop_back();
  return text;
}

}  // namespace mirn::cli
