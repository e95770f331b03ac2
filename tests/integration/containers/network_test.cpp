// Containers on the bridge: addresses, each other, and the files the bundle
// lends them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "containers/container_support.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/mount_table.h"
#include "runtime/linux/oci_config.h"
#include "runtime/linux/subprocess.h"

namespace mirn::runtime {
namespace {

using testing::ContainerTest;

const std::vector<std::string> kHttpd{"httpd", "-f", "-p", "80", "-h", "/www"};

TEST_F(ContainerTest, ContainersReachEachOtherAndGetTheirFilesFromTheBundle) {
  auto web = boot("net-web", kHttpd);
  const std::string webAddress = testing::addressOf(web.handle->networkInterfaces().at(0));
  auto client = boot("net-client",
                     {"sh", "-c",
                      "wget -q -O - http://" + webAddress + "/; echo ---; cat /etc/hostname; echo ---; "
                      "cat /etc/hosts; echo ---; cat /etc/resolv.conf"},
                     [](ContainerConfiguration& configuration) {
                       configuration.hosts.push_back(HostEntry{"10.1.2.3", {"db.example"}});
                     });
  const std::string clientAddress = testing::addressOf(client.handle->networkInterfaces().at(0));
  EXPECT_NE(webAddress, clientAddress);
  ASSERT_TRUE(client.out->waitClosed());
  const std::string expected =
      "hello from busybox\n---\nnet-client\n---\n127.0.0.1\tlocalhost\n::1\tlocalhost\tip6-localhost\tip6-loopback\n"
      "10.1.2.3\tdb.example\n" + clientAddress + "\tnet-client\n---\n" +
      containerResolvConf(readTextFile("/etc/resolv.conf"));
  EXPECT_EQ(client.out->text(), expected);

  manager_->deleteContainer("net-client");
  // The root filesystem's own /etc/hosts was never written.
  const auto hosts = runProcess({"debugfs", "-R", "cat /etc/hosts", client.rootfs.string()});
  EXPECT_EQ(hosts.standardOutput, "# image hosts\n");
}

// The MAC address the host's neighbour table holds for `address`, empty when
// it holds none.
std::string neighbourMac(const std::string& address) {
  const std::string entry = runCommandChecked({"/usr/sbin/ip", "neigh", "show", "to", address}).out;
  const std::size_t at = entry.find("lladdr ");
  return at == std::string::npos ? std::string() : entry.substr(at + 7, 17);
}

// A container that takes over the address of one just removed is reached at
// once: the host's neighbour entry, still fresh from talking to the first,
// names the MAC of the second. Another container keeps the bridge up, so the
// entry is not dropped with the bridge's carrier.
TEST_F(ContainerTest, AContainerTakingOverAnAddressHasTheMacTheHostKnowsForIt) {
  const std::vector<std::string> macThenHttpd{"sh", "-c",
                                              "cat /sys/class/net/eth0/address; exec httpd -f -p 80 -h /www"};
  auto keeper = boot("net-keeper", kHttpd);
  auto first = boot("net-first", macThenHttpd);
  const std::string address = testing::addressOf(first.handle->networkInterfaces().at(0));
  ASSERT_EQ(testing::httpStatus(address, 80), 200);
  ASSERT_TRUE(first.out->waitFor("\n"));
  EXPECT_EQ(neighbourMac(address) + "\n", first.out->text());

  manager_->deleteContainer("net-first");
  auto second = boot("net-second", macThenHttpd);
  if (testing::addressOf(second.handle->networkInterfaces().at(0)) != address) {
    GTEST_SKIP() << "another process leased " << address << " in between";
  }
  ASSERT_TRUE(second.out->waitFor("\n"));
  EXPECT_EQ(second.out->text(), first.out->text());
  const std::string known = neighbourMac(address);
  EXPECT_TRUE(known.empty() || known + "\n" == second.out->text()) << known;
  EXPECT_EQ(testing::httpStatus(address, 80), 200);
}

TEST_F(ContainerTest, EightContainersCreatedAtOnceShareOneBridge) {
  constexpr int kCount = 8;
  std::vector<testing::BootedContainer> booted(kCount);
  std::vector<std::string> failures(kCount);
  std::vector<std::thread> threads;
  for (int index = 0; index < kCount; ++index) {
    threads.emplace_back([&, index] {
      try {
        booted[index] = boot("many-" + std::to_string(index), kHttpd);
      } catch (const std::exception& error) {
        failures[index] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> addresses;
  for (int index = 0; index < kCount; ++index) {
    ASSERT_EQ(failures[index], "") << index;
    const std::string address = testing::addressOf(booted[index].handle->networkInterfaces().at(0));
    addresses.insert(address);
    EXPECT_EQ(testing::httpStatus(address, 80), 200) << address;
  }
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kCount));
  const auto bridges = runCommandChecked({"/usr/sbin/ip", "-o", "link", "show", "type", "bridge"});
  EXPECT_EQ(std::count(bridges.out.begin(), bridges.out.end(), '\n'), 1) << bridges.out;
  runtime_->deleteAll();
  for (int index = 0; index < kCount; ++index) expectNothingLeft("many-" + std::to_string(index));
}

}  // namespace
}  // namespace mirn::runtime
