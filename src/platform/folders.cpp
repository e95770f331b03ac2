/*
 * Works out a user's base folders from two inputs, a lookup of environment variables and a uid.
 * The functions without an argument take both from the running process and end up in the same code
 * that serves an explicit FolderEnvironment. Nothing is cached, so a changed variable shows at the
 * next call.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mirn {

namespace {

std::filesystem::path passwdHome(uid_t user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is no error to getpwuid_r: it returns 0 and leaves `found` null. The strings
  // of `entry` lie in `buffer`, so pw_dir has to be copied into the returned path before the
  // buffer goes.
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path xdgDirectory(const FolderEnvironment& environment, const char* variable,
                                   const char* fallbackBelowHome) {
  // The test for a leading slash also turns away an empty value: with HOME=/home/u,
  // XDG_CACHE_HOME=cache gives /home/u/.cache.
  if (const std::optional<std::string> value = environment.variable(variable); value && value->starts_with('/')) {
    return *value;
  }
  return homeDirectory(environment) / fallbackBelowHome;
}

std::filesystem::path xdgDirectory(const char* variable, const char* fallbackBelowHome) {
  return xdgDirectory(FolderEnvironment::ofThisProcess(), variable, fallbackBelowHome);
}

}  // namespace

FolderEnvironment FolderEnvironment::ofThisProcess() {
  return {[](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
          },
          ::getuid()};
}

std::filesystem::path homeDirectory(const FolderEnvironment& environment) {
  if (const std::optional<std::string> home = environment.variable("HOME"); home && !home->empty()) return *home;
  return passwdHome(environment.user);
}

std::filesystem::path homeDirectory() { return homeDirectory(FolderEnvironment::ofThisProcess()); }

std::filesystem::path applicationSupportDirectory(const FolderEnvironment& environment) {
  return xdgDirectory(environment, "XDG_DATA_HOME", ".local/share");
}
std::filesystem::path applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cachesDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path stateDirectory() { return xdgDirectory("XDG_STATE_HOME", ".local/state"); }

}  // namespace mirn
