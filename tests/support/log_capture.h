// Captures what this process writes to stderr, where log lines go.
#pragma once

#include <string>

namespace mirn::testing {

// Sends this process's stderr, where log lines go, to a file that can be read
// while the capture lasts.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string contents() const;
  // Waits (with the harness's generous limit) until `text` has been logged.
  bool waitFor(const std::string& text) const;

 private:
  std::string path_;
  int savedStderr_;
};

}  // namespace mirn::testing
