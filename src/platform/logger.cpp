/*
 * Builds each log line in memory and writes it straight to stderr. Two checks come first, a
 * process-wide switch and the level asked for in the environment, so a suppressed message costs no
 * formatting.
 */
#include "platform/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/iso8601.h"
#include "platform/unicode.h"

namespace mirn {

namespace {

// Shared by all loggers. No other data hangs on it, so the relaxed load in log is enough.
std::atomic<bool> silenced{false};

bool debugEnabled() {
  const char* level = std::getenv("MIRN_LOG_LEVEL");
  return level && std::strcmp(level, "debug") == 0;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
  }
  return "?";
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category) : label_(subsystem + "/" + category) {}

void Logger::log(LogLevel level, std::string_view message) const {
  if (silenced.load(std::memory_order_relaxed)) return;
  if (level == LogLevel::debug && !debugEnabled()) return;
  std::string line = formatIso8601Milliseconds(std::chrono::system_clock::now());
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += label_;
  line += ": ";
  line += printableText(message);
  line += '\n';
  // One write(2) per line keeps lines whole when several threads log at once.
  const char* data = line.data();
  std::size_t left = line.size();
  // A short write goes on with the rest; on an error the remainder of the line is dropped, so
  // logging never fails its caller.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void Logger::silenceUnlessRequested() {
  // Only presence counts: even an empty MIRN_LOG_LEVEL keeps logging on.
  if (!std::getenv("MIRN_LOG_LEVEL")) silenced.store(true);
}

}  // namespace mirn
