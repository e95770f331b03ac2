/*
 * Implements the node tree: building nodes, looking up and replacing mapping values by key,
 * counting and comparing. Mappings are plain vectors searched from the front, which preserves
 * their order at the price of linear lookups.
 */
#include "platform/yaml/node.h"

#include <algorithm>

namespace mirn::yaml {

namespace {

std::string describe(const std::string& message, Mark mark) {
  if (mark.line == 0) return message;
  return message + " (line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column) + ")";
}

}  // namespace

YamlError::YamlError(const std::string& message, Mark mark)
    : std::runtime_error(describe(message, mark)), message_(message), mark_(mark) {}

Node Node::scalar(std::string text, ScalarStyle style) {
  Node node(Kind::scalar);
  node.text_ = std::move(text);
  node.style_ = style;
  return node;
}

Node Node::null() { return scalar("~"); }

Node Node::sequence() { return Node(Kind::sequence); }

Node Node::mapping() { return Node(Kind::mapping); }

const Node* Node::find(std::string_view key) const {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const MappingEntry& entry) { return entry.key == key; });
  return found == entries_.end() ? nullptr : &found->value;
}

Node* Node::find(std::string_view key) {
  // Dropping const is allowed here because this overload runs on a node that is not const.
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

void Node::set(std::string key, Node value) {
  // An existing key keeps its place in the order and its mark; only the value changes.
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back({std::move(key), std::move(value), {}});
}

std::size_t Node::treeSize() const {
  std::size_t size = 1;
  for (const auto& item : items_) size += item.treeSize();
  // A key counts as a node of its own: {a: 1} has size 3, for the mapping, the key and the value.
  for (const auto& entry : entries_) size += 1 + entry.value.treeSize();
  return size;
}

bool isNull(const Node& node) {
  if (!node.isScalar() || !node.tag().empty() || node.style() != ScalarStyle::plain) return false;
  const std::string& text = node.text();
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool operator==(const MappingEntry& a, const MappingEntry& b) { return a.key == b.key && a.value == b.value; }

bool operator==(const Node& a, const Node& b) {
  // Children are compared in order, so two mappings with the same entries in a different order are
  // unequal.
  return a.kind() == b.kind() && a.tag() == b.tag() && a.text() == b.text() && a.style() == b.style() &&
         a.items() == b.items() && a.entries() == b.entries();
}

}  // namespace mirn::yaml
