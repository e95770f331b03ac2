#include "platform/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mirn {

namespace {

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

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(millis));
  return buffer;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category) : label_(subsystem + "/" + category) {}

void Logger::log(LogLevel level, std::string_view message) const {
  if (silenced.load(std::memory_order_relaxed)) return;
  if (level == LogLevel::debug && !debugEnabled()) return;
  std::string line = timestamp();
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += label_;
  line += ": ";
  line += message;
  line += '\n';
  // One write(2) per line keeps lines whole when several threads log at once.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void Logger::silenceUnlessRequested() {
  if (!std::getenv("MIRN_LOG_LEVEL")) silenced.store(true);
}

}  // namespace mirn
