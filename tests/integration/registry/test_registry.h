// A `docker-registry serve` of its own on 127.0.0.1: a free port, temporary
// storage and its own secret, optionally behind token authentication. It is
// stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirn::testing {

struct TokenAuth {
  std::string realm;
  std::string service;
  std::string issuer;
  std::filesystem::path rootCertificateBundle;
};

class TestRegistry {
 public:
  explicit TestRegistry(std::optional<TokenAuth> auth = std::nullopt);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }
  const std::filesystem::path& storage() const { return storage_; }
  void stop();

 private:
  // False when the registry exited or never answered.
  bool startOnFreePort(const std::optional<TokenAuth>& auth);

  std::filesystem::path folder_;
  std::filesystem::path storage_;
  std::string host_;
  pid_t pid_ = -1;
};

// A loopback TCP port that nothing listened on a moment ago.
int freeLoopbackPort();

// A fresh folder under the temporary folder, removed by the caller.
std::filesystem::path makeTemporaryFolder(const std::string& prefix);

// Runs a command and fails with its standard error when it exits non-zero.
void runChecked(const std::vector<std::string>& arguments);

// A BusyBox root on its way to an image through umoci: the OCI layout
// `<work>/layout` holds `image` (`<layout>:<tag>`), unpacked into
// `<work>/bundle` with /bin/busybox and a link to it for each applet named.
// The caller adds to `rootfs()`, then repacks and pushes.
struct BusyboxBundle {
  std::string layout;
  std::string image;
  std::filesystem::path bundle;
  std::filesystem::path rootfs() const { return bundle / "rootfs"; }
};
BusyboxBundle startBusyboxBundle(const std::filesystem::path& work, const std::string& tag,
                                 const std::vector<std::string>& applets);

// Proxy variables would send loopback traffic elsewhere.
void clearProxyEnvironment();

}  // namespace mirn::testing
