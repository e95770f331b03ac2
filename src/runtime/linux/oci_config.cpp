/*
 * Builds the config.json value of a container and the texts of its hosts and resolv.conf files,
 * all in memory: nothing here reads or writes a file. ociConfig gathers arguments, user, mounts,
 * namespaces and resource limits into separate values, then joins them in one document. Host paths
 * and limits come from OciHostSettings, the rest from the container's configuration. Optional
 * settings are left out of the JSON when absent, so the runtime's own defaults apply to them.
 */
#include "runtime/linux/oci_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace mirn::runtime {
namespace {

constexpr std::int64_t kCpuPeriod = 100000;
constexpr std::int64_t kMinimumCpuQuota = 1000;

// Leaves out "options" when there are none, as for /proc, instead of writing an empty list.
nlohmann::json mount(std::string destination, std::string type, std::string source,
                     std::vector<std::string> options) {
  nlohmann::json entry{{"destination", std::move(destination)}, {"type", std::move(type)}, {"source", std::move(source)}};
  if (!options.empty()) entry["options"] = std::move(options);
  return entry;
}

// The runtime's standard mounts of a Linux container.
nlohmann::json standardMounts() {
  // The order counts, since a runtime mounts the entries as listed: /dev must come before
  // /dev/pts, /dev/shm and /dev/mqueue, and /sys before /sys/fs/cgroup, or the later parent would
  // hide its children.
  return nlohmann::json::array({
      mount("/proc", "proc", "proc", {}),
      mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
      mount("/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
      mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
      mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
      mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}),
  });
}

// Brings a name to the form config.json needs: "net_admin" and "cap_net_admin" both become
// "CAP_NET_ADMIN". The cast to unsigned char is needed because toupper is undefined for negative
// values.
std::string capabilityName(const std::string& name) {
  std::string upper;
  for (const char character : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return upper.starts_with("CAP_") ? upper : "CAP_" + upper;
}

nlohmann::json capabilities(const ContainerProcess& process) {
  std::vector<std::string> names;
  for (const auto& name : process.capabilities) {
    const std::string normalised = capabilityName(name);
    // Compares after normalising, so that "chown" and "CAP_CHOWN" give one entry; the first
    // occurrence keeps its place.
    if (std::find(names.begin(), names.end(), normalised) == names.end()) names.push_back(normalised);
  }
  // A process of another user starts without privileges, as after setuid();
  // it may gain them from file capabilities up to the bounding set.
  const bool root = process.user.uid == 0;
  const auto granted = root ? names : std::vector<std::string>{};
  return {{"bounding", names},
          {"effective", granted},
          {"permitted", granted},
          {"inheritable", nlohmann::json::array()},
          {"ambient", nlohmann::json::array()}};
}

}  // namespace

const std::vector<std::string>& defaultContainerCapabilities() {
  // Built once, on the first call; the returned reference stays valid until the program ends.
  static const std::vector<std::string> names{"CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FOWNER",
                                              "CAP_FSETID",  "CAP_KILL",         "CAP_NET_BIND_SERVICE",
                                              "CAP_SETFCAP", "CAP_SETGID",       "CAP_SETPCAP",
                                              "CAP_SETUID",  "CAP_SYS_CHROOT"};
  return names;
}

std::int64_t cpuQuotaFor(double cpus) {
  // 0.5 CPUs give 50000 µs of each 100000 µs period. 0.001 would give 100, which is raised to
  // 1000, the least the kernel accepts; zero and negative values end there too.
  return std::max(kMinimumCpuQuota, static_cast<std::int64_t>(std::llround(cpus * kCpuPeriod)));
}

nlohmann::json ociConfig(const ContainerConfiguration& configuration, const OciHostSettings& host) {
  const ContainerProcess& process = configuration.process;

  // The init at /.init is the first process and gets the container's own command after "--", which
  // keeps arguments that begin with a dash from being read as the init's options.
  std::vector<std::string> args{"/.init", "--"};
  args.insert(args.end(), process.args.begin(), process.args.end());
  nlohmann::json user{{"uid", process.user.uid}, {"gid", process.user.gid}};
  // An unset umask is left out, not written as 0, which would be a umask of its own.
  if (process.user.umask) user["umask"] = *process.user.umask;
  if (!process.user.additionalGids.empty()) user["additionalGids"] = process.user.additionalGids;

  nlohmann::json mounts = standardMounts();
  mounts.push_back(mount("/.init", "bind", host.initPath, {"rbind", "rprivate", "ro"}));
  mounts.push_back(mount("/etc/hosts", "bind", host.hostsFile, {"rbind", "rprivate"}));
  mounts.push_back(mount("/etc/hostname", "bind", host.hostnameFile, {"rbind", "rprivate"}));
  mounts.push_back(mount("/etc/resolv.conf", "bind", host.resolvConfFile, {"rbind", "rprivate"}));
  // Volumes come after the standard mounts and the lent files, so a volume with the same
  // destination lies on top of them.
  for (const auto& volume : configuration.mounts) {
    std::vector<std::string> options{"rbind", "rprivate"};
    if (volume.readOnly()) options.push_back("ro");
    mounts.push_back(mount(volume.destination, "bind", volume.source, std::move(options)));
  }

  nlohmann::json namespaces = nlohmann::json::array();
  // A namespace type without a path is created new for the container. The user namespace is not
  // listed, so the container shares the runtime's, and uid 0 inside is the same uid outside.
  for (const char* type : {"pid", "ipc", "uts", "mount", "cgroup"}) namespaces.push_back({{"type", type}});
  // With a path the container joins that existing network namespace; without this entry it stays
  // in the network of the runtime process.
  if (host.netnsPath) namespaces.push_back({{"type", "network"}, {"path", *host.netnsPath}});

  // The device rule names no type or number and so denies access to every device by default.
  nlohmann::json resources{{"devices", nlohmann::json::array({{{"allow", false}, {"access", "rwm"}}})},
                           {"cpu", {{"quota", cpuQuotaFor(configuration.cpus)}, {"period", kCpuPeriod}}}};
  // A limit of 0 or less means none: the "memory" object is then missing altogether.
  if (configuration.memoryBytes > 0) {
    resources["memory"] = {{"limit", configuration.memoryBytes}};
    // Memory plus swap equal to memory: the container gets no swap.
    if (host.swapLimitSupported) resources["memory"]["swap"] = configuration.memoryBytes;
  }

  // In these braces a list made up only of pairs that begin with a string becomes a JSON object,
  // and other lists become arrays. Lists that hold objects are therefore built with json::array,
  // so that their shape does not rest on this rule.
  return {
      {"ociVersion", "1.0.0"},
      {"process",
       {{"terminal", false},
        {"user", user},
        {"args", args},
        {"env", process.env},
        {"cwd", process.cwd.empty() ? "/" : process.cwd},
        {"capabilities", capabilities(process)},
        {"rlimits",
         nlohmann::json::array(
             {{{"type", "RLIMIT_NOFILE"}, {"hard", host.openFilesLimit}, {"soft", host.openFilesLimit}}})},
        {"noNewPrivileges", false}}},
      {"root", {{"path", "rootfs"}, {"readonly", false}}},
      {"hostname", configuration.hostname},
      {"mounts", mounts},
      {"annotations", {{kContainerKeyAnnotation, host.containerKey}}},
      {"linux",
       {{"resources", resources},
        {"cgroupsPath", host.cgroupsPath},
        {"namespaces", namespaces},
        {"maskedPaths",
         {"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats", "/proc/timer_list",
          "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware", "/proc/scsi"}},
        {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}}}},
  };
}

std::string hostsFileText(const std::vector<HostEntry>& entries, const std::optional<std::string>& ownAddress,
                          const std::string& hostname) {
  std::string text;
  const auto line = [&text](const std::string& address, const std::vector<std::string>& names) {
    text += address;
    for (const auto& name : names) text += "\t" + name;
    text += "\n";
  };
  for (const auto& entry : entries) line(entry.address, entry.names);
  // The own line needs both an address and a host name; with either missing, only the given
  // entries are written.
  if (ownAddress && !hostname.empty()) line(*ownAddress, {hostname});
  return text;
}

std::string containerResolvConf(std::string_view hostResolvConf) {
  std::string text;
  std::istringstream lines{std::string(hostResolvConf)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    words >> keyword >> address;
    const bool loopback = address.starts_with("127.") || address == "::1";
    if (keyword == "nameserver" && loopback) continue;
    // Other lines, comments and search domains included, pass unchanged, and the last one gains a
    // newline if it had none.
    text += line + "\n";
  }
  return text;
}

}  // namespace mirn::runtime
