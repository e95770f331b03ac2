// The YAML backend of the coding layer, over the node layer.
// Scalar rules:
// - a text is any scalar that is not null, with its characters as written,
//   whatever its tag or style: a plain 8080 is the text "8080";
// - an integer is a plain [+-]?[0-9]+ within range ("017" is 17); quoted
//   numbers, hex, octal, fractions and "1_000" are refused;
// - a boolean is a plain "true" or "false" only;
// - a double is a plain decimal or exponent number, ".inf" or ".nan";
// - null and a missing key both mean absent; tags are otherwise ignored.
// Encoding writes texts plain unless they would read back as something else,
// numbers and booleans plain, and null as "~".
#pragma once

#include <string>
#include <string_view>

#include "platform/coding.h"
#include "platform/yaml/emit.h"
#include "platform/yaml/node.h"
#include "platform/yaml/parse.h"

namespace mirn {

class YamlDecoder final : public Decoder {
 public:
  YamlDecoder(const yaml::Node& node, std::string codingPath, DateStrategy dates);

  const std::string& codingPath() const override { return path_; }
  bool isNull() const override { return yaml::isNull(node_); }
  std::unique_ptr<Decoder> childIfPresent(std::string_view key) const override;
  bool containsKey(std::string_view key) const override;
  std::vector<std::string> keys() const override;
  std::vector<std::unique_ptr<Decoder>> elements() const override;
  std::string decodeText() const override;
  std::int64_t decodeInt64() const override;
  std::uint64_t decodeUInt64() const override;
  double decodeDouble() const override;
  bool decodeBool() const override;
  Date decodeDate() const override;

  const yaml::Node& node() const { return node_; }

 protected:
  std::string describeNode() const override;

 private:
  const yaml::Node& node_;
  std::string path_;
  DateStrategy dates_;
};

class YamlEncoder final : public Encoder {
 public:
  YamlEncoder(yaml::Node& node, DateStrategy dates) : node_(node), dates_(dates) {}

  std::unique_ptr<Encoder> child(std::string_view key) override;
  std::unique_ptr<Encoder> appendElement() override;
  void encodeEmptyMapping() override;
  void encodeEmptyList() override;
  void encodeNull() override;
  void encodeText(std::string_view value) override;
  void encodeInt64(std::int64_t value) override;
  void encodeUInt64(std::uint64_t value) override;
  void encodeDouble(double value) override;
  void encodeBool(bool value) override;
  void encodeDate(Date value) override;

 private:
  yaml::Node& node_;
  DateStrategy dates_;
};

// The document's root; an empty stream reads as null. Text that is not one
// well-formed YAML document fails as corrupted data naming the problem.
yaml::Node parseYamlDocument(std::string_view text);

template <class T>
T decodeFromYaml(const yaml::Node& root, DateStrategy dates) {
  return Coding<T>::decode(YamlDecoder(root, "", dates));
}

template <class T>
T decodeYaml(std::string_view text, DateStrategy dates) {
  return decodeFromYaml<T>(parseYamlDocument(text), dates);
}

template <class T>
yaml::Node encodeToYaml(const T& value, DateStrategy dates) {
  yaml::Node root = yaml::Node::null();
  YamlEncoder encoder(root, dates);
  Coding<T>::encode(encoder, value);
  return root;
}

// The whole document as text, keys in coding order or sorted.
template <class T>
std::string encodeYaml(const T& value, DateStrategy dates, yaml::EmitOptions options = {}) {
  return yaml::emit(encodeToYaml(value, dates), options);
}

}  // namespace mirn
