// Both ends of a fresh pipe, closed on exec, for tests that feed or drain a
// stream through one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn::testing {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

inline Pipe makePipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace mirn::testing
