/*
 * Checks the JSON that ociConfig builds from a container's configuration and the host's settings.
 * The tests start from the two builders below, change only the fields they are about and compare
 * parts of the result, so no container is started and the paths serve as plain strings. The last
 * test covers the text of the hosts and resolv.conf files in the same way.
 */
#include <gtest/gtest.h>

#include "runtime/linux/oci_config.h"

namespace mirn::runtime {
namespace {

OciHostSettings hostSettings() {
  OciHostSettings host;
  host.containerKey = "app-1-web";
  host.cgroupsPath = "/engine/mirn-0badcafe/m0123";
  host.netnsPath = "/run/netns/mirn-0badcafe-m0123";
  host.initPath = "/usr/bin/catatonit";
  host.openFilesLimit = 20000;
  host.hostsFile = "/b/hosts";
  host.hostnameFile = "/b/hostname";
  host.resolvConfFile = "/b/resolv.conf";
  return host;
}

ContainerConfiguration webConfiguration() {
  ContainerConfiguration configuration;
  configuration.process.args = {"httpd", "-f"};
  configuration.process.env = {"PATH=/bin"};
  configuration.process.capabilities = defaultContainerCapabilities();
  configuration.hostname = "web";
  return configuration;
}

TEST(OciConfig, CpuQuotaAndMemoryLimits) {
  struct Case {
    double cpus;
    std::uint64_t memoryBytes;
    bool swapSupported;
    std::int64_t quota;
    nlohmann::json memory;
  };
  // The quota is the CPU count times the period of 100000: 0.5 gives 50000 and 1.5 gives 150000. A
  // share of 0.001 would give 100, but 1000 is expected, so there is a lower bound. Memory of 0
  // means no limit at all, and swap appears, equal to the limit, only where the host supports it.
  const Case cases[] = {
      {0.5, 64 << 20, true, 50000, {{"limit", 64 << 20}, {"swap", 64 << 20}}},
      {1.5, 64 << 20, false, 150000, {{"limit", 64 << 20}}},
      {0.001, 0, true, 1000, nullptr},
      {2, 1 << 30, true, 200000, {{"limit", 1 << 30}, {"swap", 1 << 30}}},
  };
  for (const auto& item : cases) {
    auto configuration = webConfiguration();
    configuration.cpus = item.cpus;
    configuration.memoryBytes = item.memoryBytes;
    auto host = hostSettings();
    host.swapLimitSupported = item.swapSupported;
    const auto resources = ociConfig(configuration, host)["linux"]["resources"];
    EXPECT_EQ(resources["cpu"]["quota"], item.quota) << item.cpus;
    EXPECT_EQ(resources["cpu"]["period"], 100000);
    // A missing key must not be read with [] on const JSON, hence contains() first. The null JSON
    // used instead equals the nullptr of the row without a memory limit.
    EXPECT_EQ(resources.contains("memory") ? resources["memory"] : nlohmann::json(), item.memory) << item.cpus;
  }
}

TEST(OciConfig, CapabilitiesForRootAndOtherUsers) {
  for (const std::uint32_t uid : {0u, 1000u}) {
    auto configuration = webConfiguration();
    configuration.process.user.uid = uid;
    // Added in the short lower-case form on purpose: the result must carry it as CAP_NET_RAW, in
    // its place after the defaults.
    configuration.process.capabilities.push_back("net_raw");
    const auto capabilities = ociConfig(configuration, hostSettings())["process"]["capabilities"];
    auto expected = defaultContainerCapabilities();
    expected.push_back("CAP_NET_RAW");
    EXPECT_EQ(capabilities["bounding"], expected);
    // A user other than root keeps the full bounding set but starts with nothing effective or
    // permitted.
    const auto granted = uid == 0 ? expected : std::vector<std::string>{};
    EXPECT_EQ(capabilities["effective"], granted) << uid;
    EXPECT_EQ(capabilities["permitted"], granted) << uid;
    EXPECT_TRUE(capabilities["inheritable"].empty());
    EXPECT_TRUE(capabilities["ambient"].empty());
  }
}

TEST(OciConfig, ProcessRunsUnderCatatonit) {
  auto configuration = webConfiguration();
  configuration.process.user = ProcessUser{33, 33, 022, {4, 27}};
  configuration.process.cwd = "/srv";
  const auto config = ociConfig(configuration, hostSettings());
  EXPECT_EQ(config["process"]["args"], (std::vector<std::string>{"/.init", "--", "httpd", "-f"}));
  // The umask is octal in the source and a plain number in JSON, so 022 is compared as 18.
  EXPECT_EQ(config["process"]["user"],
            (nlohmann::json{{"uid", 33}, {"gid", 33}, {"umask", 022}, {"additionalGids", {4, 27}}}));
  EXPECT_EQ(config["process"]["cwd"], "/srv");
  EXPECT_EQ(config["process"]["rlimits"][0]["hard"], 20000);
  EXPECT_EQ(config["hostname"], "web");
  EXPECT_EQ(config["annotations"][kContainerKeyAnnotation], "app-1-web");
  EXPECT_EQ(config["linux"]["cgroupsPath"], "/engine/mirn-0badcafe/m0123");
  const auto& mounts = config["mounts"];
  // Looked up by destination, so the test does not depend on where the init mount stands in the
  // list.
  const auto init = std::find_if(mounts.begin(), mounts.end(), [](const auto& m) { return m["destination"] == "/.init"; });
  ASSERT_NE(init, mounts.end());
  EXPECT_EQ((*init)["source"], "/usr/bin/catatonit");
  EXPECT_EQ((*init)["options"], (std::vector<std::string>{"rbind", "rprivate", "ro"}));
  EXPECT_EQ(config["linux"]["namespaces"].back(),
            (nlohmann::json{{"type", "network"}, {"path", "/run/netns/mirn-0badcafe-m0123"}}));
}

TEST(OciConfig, BindMountsKeepTheirReadOnlyMark) {
  auto configuration = webConfiguration();
  // The configured mounts are expected last and in their given order, which is why the checks
  // below count from the end.
  configuration.mounts = {Mount::bind("/data/rw", "/var/rw", false), Mount::bind("/data/ro", "/var/ro", true)};
  const auto mounts = ociConfig(configuration, hostSettings())["mounts"];
  // Must stop the test here, since size() - 2 would wrap around for a shorter list.
  ASSERT_GE(mounts.size(), 2u);
  EXPECT_EQ(mounts[mounts.size() - 2],
            (nlohmann::json{{"destination", "/var/rw"}, {"type", "bind"}, {"source", "/data/rw"},
                            {"options", {"rbind", "rprivate"}}}));
  EXPECT_EQ(mounts.back()["options"], (std::vector<std::string>{"rbind", "rprivate", "ro"}));
}

TEST(OciConfig, WithoutNetworkingNoNamespacePath) {
  auto host = hostSettings();
  // Without a path no network entry may be listed; under the OCI runtime specification the
  // container then stays in the network namespace of the runtime.
  host.netnsPath.reset();
  const auto config = ociConfig(webConfiguration(), host);
  for (const auto& entry : config["linux"]["namespaces"]) {
    EXPECT_NE(entry["type"], "network");
  }
}

TEST(BundleFiles, HostsAndResolvConf) {
  // Fields are separated by tabs, the given entries keep their order and the container's own
  // address and hostname come last. Without an address that last line is left out, so no entries
  // give an empty text.
  EXPECT_EQ(hostsFileText({{"127.0.0.1", {"localhost"}}, {"10.9.8.7", {"db", "db.local"}}}, "192.168.64.2", "web"),
            "127.0.0.1\tlocalhost\n10.9.8.7\tdb\tdb.local\n192.168.64.2\tweb\n");
  EXPECT_EQ(hostsFileText({}, std::nullopt, "web"), "");
  // Loopback name servers, IPv4 and IPv6 alike, are dropped because inside the container's own
  // network namespace they would mean the container itself. Comments and search lines stay.
  EXPECT_EQ(containerResolvConf("# generated\nnameserver 127.0.0.53\nnameserver 1.1.1.1\nnameserver ::1\n"
                                "search example.org\n"),
            "# generated\nnameserver 1.1.1.1\nsearch example.org\n");
}

}  // namespace
}  // namespace mirn::runtime
