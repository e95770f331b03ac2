#include "platform/yaml/parse.h"

#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirn::yaml {

namespace {

Mark markOf(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

ScalarStyle styleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::singleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::doubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::folded;
    default: return ScalarStyle::plain;
  }
}

std::string textOf(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

std::string textOf(const yaml_char_t* text, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(text), length);
}

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

// A collection being built, with the key that waits for its value.
struct OpenCollection {
  Node node;
  std::string anchor;
  std::optional<std::pair<std::string, Mark>> pendingKey;
  std::set<std::string, std::less<>> keys;
  // Values of plain "<<" keys, merged in when the mapping ends.
  std::vector<Node> merges;
  bool pendingKeyIsMerge = false;
};

bool isMergeKey(const Node& key) {
  return key.text() == "<<" && key.style() == ScalarStyle::plain && key.tag().empty();
}

// A plain "<<" key merges the entries of its mapping, or of each mapping of
// its sequence, that the mapping does not have itself; earlier ones win.
void applyMerges(OpenCollection& mapping) {
  for (const Node& merge : mapping.merges) {
    const std::vector<Node> sources = merge.isSequence() ? merge.items() : std::vector<Node>{merge};
    for (const Node& source : sources) {
      if (!source.isMapping()) throw YamlError("a merge key takes a mapping or a list of mappings", source.mark());
      for (const MappingEntry& entry : source.entries()) {
        if (mapping.keys.insert(entry.key).second) mapping.node.entries().push_back(entry);
      }
    }
  }
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, ParseLimits limits) : limits_(limits) {
    yaml_parser_set_input_string(&handle_.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }

  std::optional<Node> run() {
    std::optional<Node> root;
    std::size_t documents = 0;
    for (;;) {
      EventHandle event;
      next(event);
      const yaml_event_t& e = event.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT: return root;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw YamlError("a second document is not allowed", markOf(e.start_mark));
          break;
        case YAML_SCALAR_EVENT: {
          Node node = Node::scalar(textOf(e.data.scalar.value, e.data.scalar.length), styleOf(e.data.scalar.style));
          node.setTag(textOf(e.data.scalar.tag));
          node.setMark(markOf(e.start_mark));
          place(std::move(node), textOf(e.data.scalar.anchor), root);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open_.size() >= limits_.maxDepth) {
            throw YamlError("the document nests deeper than " + std::to_string(limits_.maxDepth) + " levels",
                            markOf(e.start_mark));
          }
          const bool isSequence = e.type == YAML_SEQUENCE_START_EVENT;
          Node node = isSequence ? Node::sequence() : Node::mapping();
          node.setTag(textOf(isSequence ? e.data.sequence_start.tag : e.data.mapping_start.tag));
          node.setMark(markOf(e.start_mark));
          const yaml_char_t* anchor = isSequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
          if (isMappingKeyPosition()) throw YamlError("a mapping key must be a scalar", markOf(e.start_mark));
          count(1, markOf(e.start_mark));
          open_.push_back({std::move(node), textOf(anchor), std::nullopt, {}, {}, false});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          OpenCollection done = std::move(open_.back());
          open_.pop_back();
          applyMerges(done);
          attach(std::move(done.node), done.anchor, root);
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name = textOf(e.data.alias.anchor);
          const auto found = anchors_.find(name);
          if (found == anchors_.end()) throw YamlError("unknown alias *" + name, markOf(e.start_mark));
          count(found->second.treeSize(), markOf(e.start_mark));
          Node copy = found->second;
          if (isMappingKeyPosition() && !copy.isScalar()) {
            throw YamlError("a mapping key must be a scalar", markOf(e.start_mark));
          }
          insert(std::move(copy), markOf(e.start_mark), root);
          break;
        }
        default: break;
      }
    }
  }

 private:
  void next(EventHandle& event) {
    if (!yaml_parser_parse(&handle_.parser, &event.event)) {
      const yaml_parser_t& p = handle_.parser;
      std::string message = p.problem ? p.problem : "invalid YAML";
      if (p.context) message = std::string(p.context) + ": " + message;
      throw YamlError(message, markOf(p.problem_mark));
    }
  }

  bool isMappingKeyPosition() const {
    return !open_.empty() && open_.back().node.isMapping() && !open_.back().pendingKey;
  }

  void count(std::size_t nodes, Mark mark) {
    nodes_ += nodes;
    if (nodes_ > limits_.maxNodes) {
      throw YamlError("the document expands to more than " + std::to_string(limits_.maxNodes) + " nodes",
                      mark);
    }
  }

  void place(Node node, const std::string& anchor, std::optional<Node>& root) {
    count(1, node.mark());
    attach(std::move(node), anchor, root);
  }

  void attach(Node node, const std::string& anchor, std::optional<Node>& root) {
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, node);
    const Mark mark = node.mark();
    insert(std::move(node), mark, root);
  }

  void insert(Node node, Mark mark, std::optional<Node>& root) {
    if (open_.empty()) {
      root = std::move(node);
      return;
    }
    OpenCollection& parent = open_.back();
    if (parent.node.isSequence()) {
      parent.node.items().push_back(std::move(node));
      return;
    }
    if (!parent.pendingKey) {
      if (!parent.keys.insert(node.text()).second) {
        throw YamlError("duplicate key \"" + node.text() + "\"", mark);
      }
      parent.pendingKey = std::pair{node.text(), mark};
      parent.pendingKeyIsMerge = isMergeKey(node);
      return;
    }
    auto [key, keyMark] = std::move(*parent.pendingKey);
    parent.pendingKey.reset();
    if (parent.pendingKeyIsMerge) {
      parent.merges.push_back(std::move(node));
      return;
    }
    parent.node.entries().push_back({std::move(key), std::move(node), keyMark});
  }

  ParserHandle handle_;
  ParseLimits limits_;
  std::vector<OpenCollection> open_;
  std::map<std::string, Node> anchors_;
  std::size_t nodes_ = 0;
};

}  // namespace

std::optional<Node> parse(std::string_view text, ParseLimits limits) {
  return TreeBuilder(text, limits).run();
}

}  // namespace mirn::yaml
