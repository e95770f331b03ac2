// Start levels of things that depend on each other by name: containers of an
// instance, services of a compose document.
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirn {

// Splits `items` into levels: each level holds, in input order, the items whose
// dependencies were all placed in earlier levels. Names placed during a pass
// count only from the next pass, so no item shares a level with one it depends
// on. Items that can never be placed (a dependency on a missing name, on
// themselves or on a cycle, directly or through others) end up together in one
// final level, in input order. Never fails and never drops an item.
//
// `nameOf(item)` gives the item's name; `dependenciesOf(item)` the names it
// depends on (a name listed twice counts once).
template <class T, class NameOf, class DependenciesOf>
std::vector<std::vector<T>> groupedByDependencyLevel(const std::vector<T>& items, NameOf nameOf,
                                                     DependenciesOf dependenciesOf) {
  std::vector<std::vector<T>> levels;
  std::set<std::string, std::less<>> placed;
  std::vector<T> remaining = items;
  while (!remaining.empty()) {
    std::vector<T> ready;
    std::vector<T> waiting;
    for (T& item : remaining) {
      const bool isReady = std::ranges::all_of(
          dependenciesOf(std::as_const(item)), [&placed](const auto& name) { return placed.contains(name); });
      (isReady ? ready : waiting).push_back(std::move(item));
    }
    if (ready.empty()) {
      levels.push_back(std::move(waiting));
      break;
    }
    for (const T& item : ready) placed.emplace(nameOf(item));
    levels.push_back(std::move(ready));
    remaining = std::move(waiting);
  }
  return levels;
}

}  // namespace mirn
