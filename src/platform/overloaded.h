// Builds one visitor for std::visit from a lambda per alternative.
#pragma once

namespace mirn {

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

}  // namespace mirn
