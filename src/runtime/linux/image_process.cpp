#include "runtime/linux/image_process.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <unordered_set>

#include "platform/file_contents.h"
#include "platform/link_free_folders.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/counted_root_lookup.h"

namespace mirn::runtime {
namespace {

// Opens `path` with every part resolved inside the root `rootFd`, as if it
// were "/".
UniqueFd openInRoot(int rootFd, const std::string& path, std::uint64_t flags) {
  const std::string relative = path.starts_with('/') ? path.substr(1) : path;
  return UniqueFd(openAt2(rootFd, relative.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
}

UniqueFd openRoot(const std::string& root) { return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Calls `visit` with each part of `text` between `separator`s, in order,
// until it answers false.
template <typename Visit>
void forEachPart(std::string_view text, char separator, Visit visit) {
  for (std::size_t at = 0;;) {
    const auto end = text.find(separator, at);
    if (!visit(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at))) return;
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

// The first four fields of a line of a colon-separated database such as
// /etc/passwd (name, password, id, and a group id or a member list); the
// fields after them are never looked at.
struct DatabaseEntry {
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
};

// Calls `visit` with each entry of the database at `path` in the root, until
// it answers true. The entries point into the file's text, which is dropped
// after the call: a caller keeps only what it copies out of the entry it
// looks up.
template <typename Visit>
void findInDatabase(const std::string& root, const std::string& path, Visit visit) {
  const std::string text = readFileInRoot(root, path).value_or("");
  forEachPart(text, '\n', [&](std::string_view line) {
    if (line.empty() || line.starts_with('#')) return true;
    DatabaseEntry entry;
    forEachPart(line, ':', [&](std::string_view field) {
      entry.fields[entry.count++] = field;
      return entry.count < entry.fields.size();
    });
    return !visit(entry);
  });
}

std::vector<std::string> stringsOf(const nlohmann::json& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const auto& item : value) {
    if (item.is_string()) strings.push_back(item);
  }
  return strings;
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
  const UniqueFd rootFd = openRoot(root);
  const UniqueFd file = openInRoot(rootFd.get(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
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

  std::string userName;
  bool found = false;
  const auto userId = parseId(userPart);
  findInDatabase(root, "/etc/passwd", [&](const DatabaseEntry& entry) {
    if (entry.count < 4) return false;
    const auto uid = parseId(entry.fields[2]);
    const auto gid = parseId(entry.fields[3]);
    if (!uid || !gid || (entry.fields[0] != userPart && userId != uid)) return false;
    resolved.uid = *uid;
    resolved.gid = *gid;
    userName = entry.fields[0];
    found = true;
    return true;
  });
  if (!found) {
    if (!userId) throw RuntimeError(RuntimeErrorCode::invalidArgument, "unable to find user " + userPart);
    resolved.uid = *userId;
    resolved.gid = 0;
  }

  if (groupPart) {
    bool groupFound = false;
    const auto groupId = parseId(*groupPart);
    findInDatabase(root, "/etc/group", [&](const DatabaseEntry& entry) {
      if (entry.count < 3) return false;
      const auto gid = parseId(entry.fields[2]);
      if (!gid || (entry.fields[0] != *groupPart && groupId != gid)) return false;
      resolved.gid = *gid;
      groupFound = true;
      return true;
    });
    if (!groupFound) {
      if (!groupId) throw RuntimeError(RuntimeErrorCode::invalidArgument, "unable to find group " + *groupPart);
      resolved.gid = *groupId;
    }
  }
  if (!userName.empty()) {
    findInDatabase(root, "/etc/group", [&](const DatabaseEntry& entry) {
      if (entry.count < 4) return false;
      const auto gid = parseId(entry.fields[2]);
      if (!gid || *gid == resolved.gid) return false;
      forEachPart(entry.fields[3], ',', [&](std::string_view member) {
        if (member != userName) return true;
        resolved.additionalGids.push_back(*gid);
        return false;
      });
      return false;
    });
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
                            const std::vector<std::string>& env, const std::string& cwd,
                            const ExecutableLookupBounds& bounds) {
  if (program.empty()) return false;
  const UniqueFd rootFd = openRoot(root);
  CountedRootLookup lookup(rootFd.get(), bounds.steps);
  const auto found = [&](const std::string& path) {
    const auto outcome = lookup.findExecutable(path);
    if (outcome == CountedRootLookup::Outcome::pastBound) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument,
                         "Cannot look up the executable " + program + ": its PATH takes more than " +
                             std::to_string(bounds.steps) + " steps through folders and links to look through");
    }
    return outcome == CountedRootLookup::Outcome::executable;
  };
  if (program.find('/') != std::string::npos) return found(program.starts_with('/') ? program : cwd + "/" + program);
  std::string_view path = std::string_view(kDefaultPath).substr(5);
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  std::unordered_set<std::string_view> tried;
  bool isFound = false;
  forEachPart(path, ':', [&](std::string_view folder) {
    if (folder.empty() || !tried.insert(folder).second) return true;
    if (tried.size() > bounds.folders) {
      throw RuntimeError(RuntimeErrorCode::invalidArgument, "Cannot look up the executable " + program +
                                                                ": its PATH names more than " +
                                                                std::to_string(bounds.folders) + " different folders");
    }
    // As the kernel refuses a path of PATH_MAX bytes or more.
    const std::string candidate = std::string(folder) + "/" + program;
    isFound = candidate.size() < PATH_MAX && found(candidate);
    return !isFound;
  });
  return isFound;
}

}  // namespace mirn::runtime
