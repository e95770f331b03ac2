// A pipe whose ends close themselves, for tests that hand descriptors over.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace mirn::testing {

struct TestPipe {
  UniqueFd read;
  UniqueFd write;

  static TestPipe make() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }
};

}  // namespace mirn::testing
