/*
 * Checks which differences between two messages wireEquals counts. A table of named cases builds
 * pairs of AppInstance messages and runs each pair through the comparison in both directions; two
 * further tests cover messages of different types and maps whose values are messages. By the
 * expected results, the sign of zero and the order of map entries don't matter, while list order,
 * field presence and unknown fields do.
 */
#include "wire/wire_equals.h"

#include "hex.h"
#include "vantorell/engine/v1/engine.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace engine = vantorell::engine::v1;
using mirn::wire::wireEquals;
using mirn::wire::testing::bytesFromHex;

// The check is non-fatal because gtest's ASSERT macros can't be used in a function that returns a
// value. Bytes that fail to parse mark the test as failed, but the comparison still runs on
// whatever was read.
engine::AppInstance instanceFromHex(const std::string& hex) {
  engine::AppInstance instance;
  EXPECT_TRUE(instance.ParseFromString(bytesFromHex(hex)));
  return instance;
}

struct EqualityCase {
  std::string name;
  // Builders instead of finished messages delay the work until the test body runs, so a parse
  // failure in instanceFromHex is reported under the case that caused it.
  std::function<engine::AppInstance()> left;
  std::function<engine::AppInstance()> right;
  bool equal;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const EqualityCase& value, std::ostream* out) { *out << value.name; }

engine::AppInstance withCreatedAt(const double createdAt) {
  engine::AppInstance instance;
  instance.set_created_at(createdAt);
  return instance;
}

engine::AppInstance withNotices(const std::vector<std::string>& ids) {
  engine::AppInstance instance;
  for (const std::string& id : ids) {
    instance.add_dismissed_notice_ids(id);
  }
  return instance;
}

engine::AppInstance withProgressMessage(const std::string& message) {
  engine::AppInstance instance;
  instance.mutable_install_progress()->set_message(message);
  return instance;
}

const std::vector<EqualityCase>& equalityCases() {
  static const std::vector<EqualityCase> cases{
      {"EmptyMessages", [] { return engine::AppInstance(); }, [] { return engine::AppInstance(); },
       true},
      {"NegativeAndPositiveZero", [] { return withCreatedAt(-0.0); },
       [] { return withCreatedAt(0.0); }, true},
      {"DifferentDoubles", [] { return withCreatedAt(1.0); }, [] { return withCreatedAt(2.0); },
       false},
      {"AbsentAndPresentDefaultText", [] { return engine::AppInstance(); },
       [] {
         engine::AppInstance instance;
         // Setting even an empty string marks web_url as present, which must differ from never
         // setting it.
         instance.set_web_url("");
         return instance;
       },
       false},
      {"AbsentAndPresentDefaultMessage", [] { return engine::AppInstance(); },
       [] {
         engine::AppInstance instance;
         // Calling the mutable accessor is enough to create the submessage and make it present,
         // with all its fields at their defaults.
         instance.mutable_install_progress();
         return instance;
       },
       false},
      {"MapsInAnotherOrder",
       [] { return instanceFromHex("3a 05 0a 01 61 10 04 3a 05 0a 01 62 10 06"); },
       [] { return instanceFromHex("3a 05 0a 01 62 10 06 3a 05 0a 01 61 10 04"); }, true},
      {"MapsWithAnotherValue", [] { return instanceFromHex("3a 05 0a 01 61 10 04"); },
       [] { return instanceFromHex("3a 05 0a 01 61 10 06"); }, false},
      {"MapsWithAnotherKey", [] { return instanceFromHex("3a 05 0a 01 61 10 04"); },
       [] { return instanceFromHex("3a 05 0a 01 62 10 04"); }, false},
      {"ListsInAnotherOrder", [] { return withNotices({"a", "b"}); },
       [] { return withNotices({"b", "a"}); }, false},
      {"ListsOfAnotherLength", [] { return withNotices({"a"}); },
       [] { return withNotices({"a", "a"}); }, false},
      {"UnknownFieldsAlone", [] { return instanceFromHex("28 03 98 06 07"); },
       [] { return instanceFromHex("28 03 98 06 08"); }, false},
      {"SameUnknownFields", [] { return instanceFromHex("98 06 07 28 03"); },
       [] { return instanceFromHex("28 03 98 06 07"); }, true},
      {"UnknownEnumNumbers", [] { return instanceFromHex("28 09"); },
       [] { return instanceFromHex("28 0a"); }, false},
      {"NestedDifference", [] { return withProgressMessage("a"); },
       [] { return withProgressMessage("b"); }, false},
      {"NestedEqual", [] { return withProgressMessage("a"); },
       [] { return withProgressMessage("a"); }, true},
  };
  return cases;
}

class WireEquals : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(WireEquals, ComparesByTheWireRules) {
  const EqualityCase& equality = GetParam();
  const engine::AppInstance left = equality.left();
  const engine::AppInstance right = equality.right();
  EXPECT_EQ(wireEquals(left, right), equality.equal);
  // The swapped call catches a comparison that looks only at what the left message contains.
  EXPECT_EQ(wireEquals(right, left), equality.equal);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, WireEquals, ::testing::ValuesIn(equalityCases()),
                         [](const auto& info) { return info.param.name; });

TEST(WireEqualsTypes, MessagesOfDifferentTypesDiffer) {
  // Both messages are empty, so only their types can tell them apart.
  EXPECT_FALSE(wireEquals(engine::StartInstanceRequest(), engine::StopInstanceRequest()));
}

TEST(WireEqualsTypes, MapsOfMessagesCompareTheirValues) {
  engine::InstanceResourceMetrics left;
  (*left.mutable_container_metrics())["web"].set_cpu_usage_percent(-0.0);
  engine::InstanceResourceMetrics right;
  (*right.mutable_container_metrics())["web"].set_cpu_usage_percent(0.0);
  // The entries differ only in the sign of zero, so the rule for doubles has to hold inside map
  // values too. The next step changes one more field in the same entry, which must then make the
  // messages differ.
  EXPECT_TRUE(wireEquals(left, right));
  (*right.mutable_container_metrics())["web"].set_memory_usage_bytes(1);
  EXPECT_FALSE(wireEquals(left, right));
}

}  // namespace
