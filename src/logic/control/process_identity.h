// What a process followed by a pidfd runs, read from /proc and confirmed on
// the pidfd afterwards: a process id reused while it was read is never taken
// for the process.
#pragma once

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace mirn::control {

// Whether the process of `pidfd` runs the program file `program`: the very
// file (whatever name led to it), or the file that had its name when the
// process started and has since been replaced (an upgrade). False once the
// process has ended, or when its program cannot be read.
bool runsProgram(const UniqueFd& pidfd, const std::filesystem::path& program);

// The command name of the process of `pidfd` ("sleep"), printable; "?" when
// it cannot be read.
std::string commandName(const UniqueFd& pidfd);

}  // namespace mirn::control
