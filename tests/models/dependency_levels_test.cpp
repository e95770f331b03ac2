/*
 * Checks how groupedByDependencyLevel splits nodes into levels, where a node is placed once each
 * name it depends on sits in an earlier level. The grouping reads names and dependencies through
 * two accessors, and namesOf() reduces the result to strings for comparison. Nodes that can never
 * be placed share one last level, in input order.
 */
#include "models/dependency_levels.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace mirn {
namespace {

struct Node {
  std::string name;
  std::vector<std::string> dependsOn;
  int tag = 0;  // tells apart nodes that share a name
};

using Levels = std::vector<std::vector<std::string>>;

struct LevelCase {
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<Node> nodes;
  Levels expected;
};

Levels namesOf(const std::vector<std::vector<Node>>& levels) {
  Levels result;
  for (const auto& level : levels) {
    auto& names = result.emplace_back();
    // A non-zero tag is appended, so a db node with tag 1 becomes "db#1" and an untagged one stays
    // "db".
    for (const auto& node : level) names.push_back(node.name + (node.tag ? "#" + std::to_string(node.tag) : ""));
  }
  return result;
}

class DependencyLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DependencyLevels, GroupsByName) {
  // The accessors spell out reference return types; a deduced type would copy each string and
  // vector.
  const auto levels = groupedByDependencyLevel(
      GetParam().nodes, [](const Node& n) -> const std::string& { return n.name; },
      [](const Node& n) -> const std::vector<std::string>& { return n.dependsOn; });
  EXPECT_EQ(namesOf(levels), GetParam().expected);
}

// A node placed during a pass releases others only in the next one: a, b and c in a chain give
// three levels although they are already in order. For a shared name one placed copy is enough:
// db#1 releases web, while db#2 waits for a missing name and goes last.
INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyLevels,
    ::testing::Values(
        LevelCase{"Empty", {}, {}},
        LevelCase{"Layers",
                  {{"db", {}}, {"cache", {}}, {"web", {"db", "cache"}}, {"worker", {"web"}}},
                  {{"db", "cache"}, {"web"}, {"worker"}}},
        LevelCase{"DependencyAfterDependent", {{"b", {"a"}}, {"a", {}}}, {{"a"}, {"b"}}},
        LevelCase{"NoDependenciesKeepInputOrder", {{"b", {}}, {"a", {}}}, {{"b", "a"}}},
        LevelCase{"CycleGoesLast", {{"a", {"b"}}, {"b", {"a"}}, {"c", {}}}, {{"c"}, {"a", "b"}}},
        LevelCase{"MissingNameAlone", {{"web", {"db"}}}, {{"web"}}},
        LevelCase{"SelfDependencyGoesLast", {{"a", {"a"}}, {"b", {}}}, {{"b"}, {"a"}}},
        LevelCase{"DependentsOfStuckShareLastLevel",
                  {{"x", {"missing"}}, {"y", {"x"}}, {"z", {}}},
                  {{"z"}, {"x", "y"}}},
        LevelCase{"NameListedTwiceCountsOnce",
                  {{"web", {"db"}}, {"db", {}}, {"cache", {"db", "db"}}},
                  {{"db"}, {"web", "cache"}}},
        LevelCase{"PlacedDuringPassCountsFromNextPass",
                  {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}},
                  {{"a"}, {"b"}, {"c"}}},
        LevelCase{"SharedNameSatisfiedByEitherCopy",
                  {{"db", {}, 1}, {"web", {"db"}}, {"db", {"missing"}, 2}},
                  {{"db#1"}, {"web"}, {"db#2"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn
