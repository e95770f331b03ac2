/*
 * Points descriptor 2 at a temporary file for the object's life, then puts the saved one back and
 * deletes the file. Reads reopen the file by name, so they start at its beginning without moving
 * the writer's offset.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log_capture.h"
#include "rpc_harness.h"

namespace mirn::testing {

LogCapture::LogCapture() {
  std::string pattern = "/tmp/mirn-log-XXXXXX";
  const int file = mkstemp(pattern.data());
  if (file < 0) throw std::runtime_error("mkstemp failed");
  // mkstemp has by now replaced the X's in `pattern` with the real name.
  path_ = pattern;
  savedStderr_ = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  close(file);
}

LogCapture::~LogCapture() {
  dup2(savedStderr_, STDERR_FILENO);
  close(savedStderr_);
  unlink(path_.c_str());
}

std::string LogCapture::contents() const {
  const std::ifstream file(path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool LogCapture::waitFor(const std::string& text) const {
  return wire::testing::eventually([&] { return contents().find(text) != std::string::npos; });
}

}  // namespace mirn::testing
