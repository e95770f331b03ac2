#include "runtime/linux/image_process.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "platform/file_contents.h"
#include "platform/link_free_folders.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

// Opens `path` with every part resolved inside `root`, as if it were "/".
UniqueFd openInRoot(const std::string& root, const std::string& path, std::uint64_t flags) {
  const UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return UniqueFd();
  const std::string relative = path.starts_with('/') ? path.substr(1) : path;
  return UniqueFd(openAt2(rootFd.get(), relative.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
}

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream stream(line);
  while (std::getline(stream, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// The lines of a colon-separated database such as /etc/passwd.
std::vector<std::vector<std::string>> databaseOf(const std::string& root, const std::string& path) {
  std::vector<std::vector<std::string>> entries;
  std::istringstream lines(readFileInRoot(root, path).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    entries.push_back(splitFields(line, ':'));
  }
  return entries;
}

std::vector<std::string> stringsOf(const nlohmann::json& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const auto& item : value) {
    if (item.is_string()) strings.push_back(item);
  }
  return strings;
}

// Tested through an O_PATH descriptor, which opens nothing: a FIFO, socket
// or device node found there is no executable and never blocks the test.
bool isExecutableFile(const std::string& root, const std::string& path) {
  const UniqueFd file = openInRoot(root, path, O_PATH);
  struct stat status{};
  return file.valid() && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

[[noreturn]] void failTooLarge(const std::string& path) {
  throw RuntimeError(RuntimeErrorCode::invalidArgument,
                     path + " in the container's root filesystem is larger than " +
                         std::to_string(kMaxRootFileBytes / (1024 * 1024)) + " MiB");
}

}  // namespace

std::optional<std::string> readFileInRoot(const std::string& root, const std::string& path) {
  // O_NONBLOCK: opening a FIFO waits for no writer; whatever is not a
  // regular file is then refused before a byte is read.
  const UniqueFd file = openInRoot(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat status{};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The bound holds also when the container grows the file while it is read.
  std::optional<std::string> contents;
  try {
    contents = readOpenFileUpTo(file.get(), path, kMaxRootFileBytes);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;  // unreadable counts as missing
  }
  if (!contents) failTooLarge(path);
  return contents;
}

ProcessUser resolveUser(const std::string& root, const std::string& user) {
  ProcessUser resolved;
  if (user.empty()) return resolved;
  const auto colon = user.find(':');
  const std::string userPart = user.substr(0, colon);
  const std::optional<std::string> groupPart =
      colon == std::string::npos ? std::nullopt : std::optional(user.substr(colon + 1));

  const auto passwd = databaseOf(root, "/etc/passwd");
  std::string userName;
  bool found = false;
  for (const auto& entry : passwd) {
    if (entry.size() < 4) continue;
    const auto uid = parseId(entry[2]);
    const auto gid = parseId(entry[3]);
    if (!uid || !gid) continue;
    if (entry[0] == userPart || (parseId(userPart) && *parseId(userPart) == *uid)) {
      resolved.uid = *uid;
      resolved.gid = *gid;
      userName = entry[0];
      found = true;
      break;
    }
  }
  if (!found) {
    const auto uid = parseId(userPart);
    if (!uid) throw RuntimeError(RuntimeErrorCode::invalidArgument, "unable to find user " + userPart);
    resolved.uid = *uid;
    resolved.gid = 0;
  }

  const auto groups = databaseOf(root, "/etc/group");
  if (groupPart) {
    bool groupFound = false;
    for (const auto& entry : groups) {
      if (entry.size() < 3) continue;
      const auto gid = parseId(entry[2]);
      if (gid && (entry[0] == *groupPart || parseId(*groupPart) == gid)) {
        resolved.gid = *gid;
        groupFound = true;
        break;
      }
    }
    if (!groupFound) {
      const auto gid = parseId(*groupPart);
      if (!gid) throw RuntimeError(RuntimeErrorCode::invalidArgument, "unable to find group " + *groupPart);
      resolved.gid = *gid;
    }
  }
  if (!userName.empty()) {
    for (const auto& entry : groups) {
      if (entry.size() < 4) continue;
      const auto gid = parseId(entry[2]);
      if (!gid || *gid == resolved.gid) continue;
      for (const auto& member : splitFields(entry[3], ',')) {
        if (member == userName) {
          resolved.additionalGids.push_back(*gid);
          break;
        }
      }
    }
  }
  return resolved;
}

ContainerProcess processFromImage(const nlohmann::json& imageConfig, const std::string& root) {
  // Read in place: the image's labels and the like are never copied.
  static const nlohmann::json kNoConfig = nlohmann::json::object();
  const auto found = imageConfig.find("config");
  const nlohmann::json& config = found != imageConfig.end() && found->is_object() ? *found : kNoConfig;
  ContainerProcess process;
  process.args = stringsOf(config.value("Entrypoint", nlohmann::json()));
  const auto command = stringsOf(config.value("Cmd", nlohmann::json()));
  process.args.insert(process.args.end(), command.begin(), command.end());
  process.env = stringsOf(config.value("Env", nlohmann::json()));
  const bool hasPath = std::any_of(process.env.begin(), process.env.end(),
                                   [](const std::string& entry) { return entry.starts_with("PATH="); });
  if (!hasPath) process.env.insert(process.env.begin(), kDefaultPath);
  const auto workingDir = config.value("WorkingDir", nlohmann::json());
  process.cwd = workingDir.is_string() && !workingDir.get<std::string>().empty() ? workingDir.get<std::string>() : "/";
  const auto user = config.value("User", nlohmann::json());
  process.user = resolveUser(root, user.is_string() ? user.get<std::string>() : "");
  return process;
}

bool executableExistsInRoot(const std::string& root, const std::string& program,
                            const std::vector<std::string>& env, const std::string& cwd) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) {
    return isExecutableFile(root, program.starts_with('/') ? program : cwd + "/" + program);
  }
  std::string path = std::string(kDefaultPath).substr(5);
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  for (const auto& folder : splitFields(path, ':')) {
    if (!folder.empty() && isExecutableFile(root, folder + "/" + program)) return true;
  }
  return false;
}

}  // namespace mirn::runtime
