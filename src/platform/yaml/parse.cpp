/*
 * Reads one YAML document from libyaml's event stream into a node tree. Open collections sit on a
 * stack; a finished node becomes an immutable shared draft and is inserted into the collection on
 * top, or becomes the root. Aliases share the draft of their anchor, while node, byte and depth
 * totals are charged as if each were written out. Only at the end of the stream are the drafts
 * copied into real nodes, so a document past its limits is refused before that copy is made.
 */
#include "platform/yaml/parse.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirn::yaml {

namespace {

// libyaml counts lines and columns from 0.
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

// libyaml leaves an absent tag or anchor null; here that becomes the empty string, which the
// callers read as none.
std::string textOf(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// The length is needed because a scalar may contain zero bytes, for example from an escape in
// double quotes.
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
  // Zeroed, so that the destructor has a valid empty event to delete if nothing was filled in.
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

// A node as read, before aliases are expanded. An alias is one more pointer
// to the draft of its anchored node, so each text read is held once however
// often the document refers to it; the tree is copied out only once the whole
// document has been read and its expanded size is known to be within bounds.
struct Draft;
using SharedDraft = std::shared_ptr<const Draft>;

struct DraftEntry {
  std::string key;
  SharedDraft value;
  Mark keyMark;
};

// Complete before it is shared: children are finished before their parent, and a shared draft is
// const, so its totals stay true.
struct Draft {
  Node::Kind kind = Node::Kind::scalar;
  std::string tag;
  Mark mark;
  std::string text;
  ScalarStyle style = ScalarStyle::plain;
  std::vector<SharedDraft> items;
  std::vector<DraftEntry> entries;
  // What the expanded tree holds: nodes as Node::treeSize() counts them,
  // bytes of scalar and key text, and collections nested in it (itself
  // included).
  std::size_t nodes = 1;
  std::size_t bytes = 0;
  std::size_t height = 0;
};

// Sums up a finished collection's children.
void measure(Draft& draft) {
  for (const SharedDraft& item : draft.items) {
    draft.nodes += item->nodes;
    draft.bytes += item->bytes;
    draft.height = std::max(draft.height, item->height);
  }
  for (const DraftEntry& entry : draft.entries) {
    // The extra 1 is the key. For {a: 1, b: [2, 3]} the nodes are 1 + (1 + 1) + (1 + 3) = 7, the
    // bytes 5 and the height 2.
    draft.nodes += 1 + entry.value->nodes;
    draft.bytes += entry.key.size() + entry.value->bytes;
    draft.height = std::max(draft.height, entry.value->height);
  }
  // Adds this collection's own level to its deepest child. Scalars stay at 0, so [[1]] has height
  // 2.
  draft.height += 1;
}

// Copies recursively, so every use of an alias becomes a subtree of its own. The depth of the
// recursion follows the nesting, which run() has already held to its limit.
Node expand(const Draft& draft) {
  Node node = draft.kind == Node::Kind::scalar     ? Node::scalar(draft.text, draft.style)
              : draft.kind == Node::Kind::sequence ? Node::sequence()
                                                   : Node::mapping();
  node.setTag(draft.tag);
  node.setMark(draft.mark);
  node.items().reserve(draft.items.size());
  for (const SharedDraft& item : draft.items) node.items().push_back(expand(*item));
  node.entries().reserve(draft.entries.size());
  for (const DraftEntry& entry : draft.entries) node.entries().push_back({entry.key, expand(*entry.value), entry.keyMark});
  return node;
}

// A collection being built, with the key that waits for its value.
struct OpenCollection {
  Draft draft;
  std::string anchor;
  // Empty while the mapping waits for a key, set while it waits for that key's value.
  std::optional<std::pair<std::string, Mark>> pendingKey;
  // Every key seen so far, merge keys included; it detects duplicates and later decides which
  // merged entries are new.
  std::set<std::string, std::less<>> keys;
  // Values of plain "<<" keys, merged in when the mapping ends.
  std::vector<SharedDraft> merges;
  bool pendingKeyIsMerge = false;
};

bool isMergeKey(const Draft& key) {
  return key.text == "<<" && key.style == ScalarStyle::plain && key.tag.empty();
}

// A plain "<<" key merges the entries of its mapping, or of each mapping of
// its sequence, that the mapping does not have itself; earlier ones win.
void applyMerges(OpenCollection& mapping) {
  for (const SharedDraft& merge : mapping.merges) {
    const std::vector<SharedDraft> sources =
        merge->kind == Node::Kind::sequence ? merge->items : std::vector<SharedDraft>{merge};
    for (const SharedDraft& source : sources) {
      if (source->kind != Node::Kind::mapping) {
        // The mark is where the offending source was written, which for an alias is its anchored
        // node.
        throw YamlError("a merge key takes a mapping or a list of mappings", source->mark);
      }
      for (const DraftEntry& entry : source->entries) {
        // Inserting both tests the key and claims it against later sources. {a: 1, <<: [{a: 2, b:
        // 3}, {b: 4}]} gives a: 1 and b: 3, with merged entries after the mapping's own.
        if (mapping.keys.insert(entry.key).second) mapping.draft.entries.push_back(entry);
      }
    }
  }
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, ParseLimits limits) : limits_(limits) {
    // libyaml keeps this pointer and does not copy the input, so the text must outlive the
    // builder.
    yaml_parser_set_input_string(&handle_.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }

  std::optional<Node> run() {
    std::optional<SharedDraft> root;
    std::size_t documents = 0;
    for (;;) {
      // Declared inside the loop so that each event is freed after its turn; whatever must last is
      // copied out of it before then.
      EventHandle event;
      next(event);
      const yaml_event_t& e = event.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          // No root means that the stream held no document, as with an empty text or one with only
          // comments.
          if (!root) return std::nullopt;
          return expand(**root);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw YamlError("a second document is not allowed", markOf(e.start_mark));
          break;
        case YAML_SCALAR_EVENT: {
          Draft draft;
          draft.text = textOf(e.data.scalar.value, e.data.scalar.length);
          draft.style = styleOf(e.data.scalar.style);
          draft.tag = textOf(e.data.scalar.tag);
          draft.mark = markOf(e.start_mark);
          draft.bytes = draft.text.size();
          count(1, draft.mark);
          attach(std::make_shared<const Draft>(std::move(draft)), textOf(e.data.scalar.anchor), root);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const Mark mark = markOf(e.start_mark);
          // The new collection is not on the stack yet, hence the 1.
          requireDepth(open_.size() + 1, mark);
          const bool isSequence = e.type == YAML_SEQUENCE_START_EVENT;
          Draft draft;
          draft.kind = isSequence ? Node::Kind::sequence : Node::Kind::mapping;
          draft.tag = textOf(isSequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          draft.mark = mark;
          const yaml_char_t* anchor = isSequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
          // Has to be refused here: insert() takes a key from the draft's text, which a collection
          // does not have.
          if (isMappingKeyPosition()) throw YamlError("a mapping key must be a scalar", mark);
          count(1, mark);
          open_.push_back({std::move(draft), textOf(anchor), std::nullopt, {}, {}, false});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          OpenCollection done = std::move(open_.back());
          open_.pop_back();
          // The order matters: merged entries must be present before the totals are summed, and
          // the totals must be final before the draft becomes const and is shared.
          applyMerges(done);
          measure(done.draft);
          // A collection's anchor is registered only now that it is complete. An alias inside it
          // therefore finds an earlier node of that name or fails, and drafts cannot form a cycle.
          attach(std::make_shared<const Draft>(std::move(done.draft)), done.anchor, root);
          break;
        }
        case YAML_ALIAS_EVENT: {
          const Mark mark = markOf(e.start_mark);
          const std::string name = textOf(e.data.alias.anchor);
          const auto found = anchors_.find(name);
          if (found == anchors_.end()) throw YamlError("unknown alias *" + name, mark);
          const SharedDraft& target = found->second;
          // Charges the whole subtree although only a pointer is stored. If *a stands for 3 nodes,
          // [*a, *a] costs 1 + 3 + 3 = 7, so nested aliases reach the limit before they are
          // copied.
          count(target->nodes, mark);
          // Counts only text that aliases repeat; text written out in the document is not added.
          expandedBytes_ += target->bytes;
          if (expandedBytes_ > limits_.maxExpandedBytes) throw YamlError("Document expands past the size limit", mark);
          // The target's height is added to the collections open here, because it may be deeper in
          // this place than where it was anchored.
          requireDepth(open_.size() + target->height, mark);
          if (isMappingKeyPosition() && target->kind != Node::Kind::scalar) {
            throw YamlError("a mapping key must be a scalar", mark);
          }
          // Skips attach(), which would use the anchored node's mark; a duplicate key is thus
          // reported at the alias.
          insert(target, mark, root);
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

  // Keys and values alternate within a mapping, so the next node is a key exactly when none is
  // pending.
  bool isMappingKeyPosition() const {
    return !open_.empty() && open_.back().draft.kind == Node::Kind::mapping && !open_.back().pendingKey;
  }

  // `depth` collections nested in one another, an alias's expansion included.
  void requireDepth(std::size_t depth, Mark mark) const {
    if (depth > limits_.maxDepth) {
      throw YamlError("the document nests deeper than " + std::to_string(limits_.maxDepth) + " levels", mark);
    }
  }

  void count(std::size_t nodes, Mark mark) {
    nodes_ += nodes;
    if (nodes_ > limits_.maxNodes) {
      throw YamlError("the document expands to more than " + std::to_string(limits_.maxNodes) + " nodes",
                      mark);
    }
  }

  void attach(SharedDraft draft, const std::string& anchor, std::optional<SharedDraft>& root) {
    // A later anchor may reuse a name. Aliases already read keep their pointer to the older draft,
    // and later ones get the new one.
    if (!anchor.empty()) anchors_.insert_or_assign(anchor, draft);
    const Mark mark = draft->mark;
    insert(std::move(draft), mark, root);
  }

  void insert(SharedDraft draft, Mark mark, std::optional<SharedDraft>& root) {
    if (open_.empty()) {
      root = std::move(draft);
      return;
    }
    OpenCollection& parent = open_.back();
    if (parent.draft.kind == Node::Kind::sequence) {
      parent.draft.items.push_back(std::move(draft));
      return;
    }
    if (!parent.pendingKey) {
      // Keys are compared by text alone, so 1 and "1" in the same mapping are duplicates, and so
      // are two "<<" keys.
      if (!parent.keys.insert(draft->text).second) {
        throw YamlError("duplicate key \"" + draft->text + "\"", mark);
      }
      parent.pendingKey = std::pair{draft->text, mark};
      parent.pendingKeyIsMerge = isMergeKey(*draft);
      return;
    }
    auto [key, keyMark] = std::move(*parent.pendingKey);
    // Cleared before either branch below, so that the next node is read as a key again.
    parent.pendingKey.reset();
    if (parent.pendingKeyIsMerge) {
      // Set aside until the mapping ends, because its own keys win even when they are written
      // after the "<<".
      parent.merges.push_back(std::move(draft));
      return;
    }
    parent.draft.entries.push_back({std::move(key), std::move(draft), keyMark});
  }

  ParserHandle handle_;
  ParseLimits limits_;
  std::vector<OpenCollection> open_;
  std::map<std::string, SharedDraft> anchors_;
  // Nodes charged so far, aliases at their expanded size. Keys are included, since they arrive as
  // scalars or aliases too.
  std::size_t nodes_ = 0;
  std::size_t expandedBytes_ = 0;
};

}  // namespace

std::optional<Node> parse(std::string_view text, ParseLimits limits) {
  // A fresh builder for each call, so anchors and totals do not carry over between documents.
  return TreeBuilder(text, limits).run();
}

}  // namespace mirn::yaml
