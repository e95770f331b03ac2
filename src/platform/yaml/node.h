// A YAML document as a tree of nodes. Unlike the usual YAML libraries it keeps
// what the instance files depend on: every node's tag (a null scalar
// included), each scalar's style, and so the difference between a plain 8080
// and a quoted "8080". Keys are texts; the order of a mapping is the order
// written.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mirn::yaml {

enum class ScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };

// Where a node began in the text, both counted from 1. Built nodes have 0.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

class YamlError : public std::runtime_error {
 public:
  YamlError(const std::string& message, Mark mark);

  const std::string& message() const { return message_; }
  std::size_t line() const { return mark_.line; }
  std::size_t column() const { return mark_.column; }

 private:
  std::string message_;
  Mark mark_;
};

struct MappingEntry;

class Node {
 public:
  enum class Kind { scalar, sequence, mapping };

  static Node scalar(std::string text, ScalarStyle style = ScalarStyle::plain);
  // The plain "~": null wherever it is read.
  static Node null();
  static Node sequence();
  static Node mapping();

  Kind kind() const { return kind_; }
  bool isScalar() const { return kind_ == Kind::scalar; }
  bool isSequence() const { return kind_ == Kind::sequence; }
  bool isMapping() const { return kind_ == Kind::mapping; }

  // A local tag is kept with its "!", as in "!override"; untagged is empty.
  const std::string& tag() const { return tag_; }
  void setTag(std::string tag) { tag_ = std::move(tag); }

  Mark mark() const { return mark_; }
  void setMark(Mark mark) { mark_ = mark; }

  // Scalars only: the characters as written (escapes resolved) and the style.
  const std::string& text() const { return text_; }
  ScalarStyle style() const { return style_; }

  // Sequences only.
  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }

  // Mappings only.
  const std::vector<MappingEntry>& entries() const { return entries_; }
  std::vector<MappingEntry>& entries() { return entries_; }
  // The value under `key`, or null when the mapping lacks it.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Replaces the value under `key`, or appends the key.
  void set(std::string key, Node value);

  // The number of nodes in this tree, this one included.
  std::size_t treeSize() const;

 private:
  explicit Node(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string tag_;
  Mark mark_;
  std::string text_;
  ScalarStyle style_ = ScalarStyle::plain;
  std::vector<Node> items_;
  std::vector<MappingEntry> entries_;
};

struct MappingEntry {
  std::string key;
  Node value;
  Mark keyMark;
};

// True only for an untagged plain scalar "~", "null", "Null", "NULL" or the
// empty text. Quoted and tagged scalars are never null.
bool isNull(const Node& node);

bool operator==(const MappingEntry& a, const MappingEntry& b);
// Same kind, tag, text, style and children; marks are not compared.
bool operator==(const Node& a, const Node& b);

}  // namespace mirn::yaml
