/*
 * Writes a node tree as YAML by walking it depth first and passing libyaml one event per scalar
 * and a start and end event per collection. libyaml hands its output to a callback that appends to
 * a string, which is returned once the stream is closed. Failures on the way surface as YamlError.
 * An emitter object serves a single document, because its output is moved out at the end.
 */
#include "platform/yaml/emit.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "platform/yaml/scalars.h"

namespace mirn::yaml {

namespace {

yaml_scalar_style_t libyamlStyle(ScalarStyle style) {
  switch (style) {
    case ScalarStyle::singleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::doubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::literal: return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::folded: return YAML_FOLDED_SCALAR_STYLE;
    case ScalarStyle::plain: break;
  }
  return YAML_PLAIN_SCALAR_STYLE;
}

// libyaml takes its texts as unsigned, mutable pointers and copies them.
yaml_char_t* chars(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
}

// A null pointer tells libyaml that there is no tag.
yaml_char_t* tagChars(const std::string& tag) { return tag.empty() ? nullptr : chars(tag); }

// libyaml calls this whenever its buffer is written out; returning 1 reports success.
int appendOutput(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  explicit Emitter(EmitOptions options) : options_(options) {
    yaml_emitter_initialize(&emitter_);
    // The emitter keeps the address of `output_`, which is why this object must not be copied.
    yaml_emitter_set_output(&emitter_, appendOutput, &output_);
    yaml_emitter_set_unicode(&emitter_, 0);
    // A negative width means no limit, so long texts are not wrapped.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::string run(const Node& root) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    send(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    send(event);
    node(root);
    yaml_document_end_event_initialize(&event, 1);
    send(event);
    yaml_stream_end_event_initialize(&event);
    send(event);
    // Moves what libyaml still buffers into `output_`, so it has to come before the string is
    // moved out.
    yaml_emitter_flush(&emitter_);
    return std::move(output_);
  }

 private:
  void send(yaml_event_t& event) {
    // libyaml takes over the event's contents and frees them even on failure, so callers reuse the
    // same variable and never delete it.
    if (!yaml_emitter_emit(&emitter_, &event)) {
      throw YamlError(emitter_.problem ? emitter_.problem : "the document cannot be written", {});
    }
  }

  void initialized(int ok) {
    // An initializer returns 0 when it rejects a text or tag, and the event must then not be sent.
    if (!ok) throw YamlError("a text is not valid UTF-8", {});
  }

  void scalar(const Node& n) {
    yaml_event_t event;
    const bool untagged = n.tag().empty();
    const bool plain = n.style() == ScalarStyle::plain;
    // The two flags say whether the tag may be left out in plain and in quoted form. With a tag
    // both are false, so it is written. An untagged plain text sets both, so that no tag is added
    // if libyaml has to fall back to quotes. The length is passed so that a zero byte does not cut
    // the text short.
    initialized(yaml_scalar_event_initialize(&event, nullptr, tagChars(n.tag()), chars(n.text()),
                                             static_cast<int>(n.text().size()), untagged && plain, untagged,
                                             libyamlStyle(n.style())));
    send(event);
  }

  void node(const Node& n) {
    yaml_event_t event;
    switch (n.kind()) {
      case Node::Kind::scalar: scalar(n); return;
      case Node::Kind::sequence:
        initialized(yaml_sequence_start_event_initialize(&event, nullptr, tagChars(n.tag()), n.tag().empty(),
                                                         YAML_BLOCK_SEQUENCE_STYLE));
        send(event);
        for (const auto& item : n.items()) node(item);
        yaml_sequence_end_event_initialize(&event);
        send(event);
        return;
      case Node::Kind::mapping:
        initialized(yaml_mapping_start_event_initialize(&event, nullptr, tagChars(n.tag()), n.tag().empty(),
                                                        YAML_BLOCK_MAPPING_STYLE));
        send(event);
        for (const MappingEntry* entry : ordered(n)) {
          // A key is a bare string without tag or style, so it becomes a scalar node before it is
          // written.
          scalar(textScalar(entry->key));
          node(entry->value);
        }
        yaml_mapping_end_event_initialize(&event);
        send(event);
        return;
    }
  }

  // Returns pointers into the mapping, so sorting moves no subtrees. They are valid only while the
  // mapping stays unchanged.
  std::vector<const MappingEntry*> ordered(const Node& mapping) const {
    std::vector<const MappingEntry*> entries;
    for (const auto& entry : mapping.entries()) entries.push_back(&entry);
    if (options_.sortKeys) {
      // Keys that differ in bytes but are equal after NFC, such as a composed and a decomposed
      // "é", compare equal; the stable sort keeps them in their existing order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const MappingEntry* a, const MappingEntry* b) { return codePointLess(a->key, b->key); });
    }
    return entries;
  }

  EmitOptions options_;
  yaml_emitter_t emitter_;
  std::string output_;
};

}  // namespace

std::string emit(const Node& root, EmitOptions options) { return Emitter(options).run(root); }

}  // namespace mirn::yaml
