// The JSON backend of the coding layer, over nlohmann::ordered_json.
// Scalar rules: a text is a JSON string only; an int64 is a JSON integer in
// range or an integral float; a uint64 also refuses negatives; a double takes
// any number; a bool is a JSON boolean only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/coding.h"

namespace mirn {

using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
  bool pretty = false;      // indented over several lines, else compact
  bool sortedKeys = false;  // keys sorted at every level, else as written
};

class JsonDecoder final : public Decoder {
 public:
  JsonDecoder(const Json& node, std::string codingPath, DateStrategy dates);

  const std::string& codingPath() const override { return path_; }
  bool isNull() const override { return node_.is_null(); }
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

 protected:
  std::string describeNode() const override;

 private:
  const Json& node_;
  std::string path_;
  DateStrategy dates_;
};

class JsonEncoder final : public Encoder {
 public:
  JsonEncoder(Json& node, DateStrategy dates) : node_(node), dates_(dates) {}

  std::unique_ptr<Encoder> child(std::string_view key) override;
  std::unique_ptr<Encoder> appendElement() override;
  void encodeEmptyMapping() override;
  void encodeEmptyList() override;
  void encodeNull() override { node_ = nullptr; }
  void encodeText(std::string_view value) override { node_ = std::string(value); }
  void encodeInt64(std::int64_t value) override { node_ = value; }
  void encodeUInt64(std::uint64_t value) override { node_ = value; }
  void encodeDouble(double value) override { node_ = value; }
  void encodeBool(bool value) override { node_ = value; }
  void encodeDate(Date value) override;

 private:
  Json& node_;
  DateStrategy dates_;
};

// Parses JSON text; text that is not JSON fails as corrupted data.
Json parseJson(std::string_view text);
std::string writeJson(const Json& value, JsonWriteOptions options = {});

template <class T>
T decodeFromJson(const Json& value, DateStrategy dates) {
  return Coding<T>::decode(JsonDecoder(value, "", dates));
}

template <class T>
T decodeJson(std::string_view text, DateStrategy dates) {
  return decodeFromJson<T>(parseJson(text), dates);
}

template <class T>
Json encodeToJson(const T& value, DateStrategy dates) {
  Json result;
  JsonEncoder encoder(result, dates);
  Coding<T>::encode(encoder, value);
  return result;
}

template <class T>
std::string encodeJson(const T& value, DateStrategy dates, JsonWriteOptions options = {}) {
  return writeJson(encodeToJson(value, dates), options);
}

}  // namespace mirn
