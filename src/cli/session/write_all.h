// Whole writes to a descriptor whose failures are not the writer's concern.
#pragma once

#include <cstddef>

namespace mirn::cli {

// Writes all `size` bytes, retrying after EINTR and short writes; stops at
// any other failure and answers false, errno telling which.
bool writeAll(int descriptor, const char* data, std::size_t size);

}  // namespace mirn::cli
