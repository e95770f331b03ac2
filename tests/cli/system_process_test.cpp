#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

class SystemCommands : public MirnProcess {};

TEST_F(SystemCommands, NetworkCheck) {
  v1::CheckLocalNetworkResponse granted;
  granted.set_permission_granted(true);
  engine_->script("CheckLocalNetwork", {Answer{.messages = {message(granted)}}, Answer{}});
  auto result = mirn({"system", "network-check"});
  EXPECT_EQ(result.out, "Local network permission: granted\n");
  EXPECT_EQ(result.status, 0);
  result = mirn({"system", "network-check"});
  EXPECT_EQ(result.out,
            "Local network permission: denied\nApps may not be accessible. Grant permission in System Settings > "
            "Privacy & Security > Local Network.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SystemCommands, NetworkCheckWithoutEngine) {
  engine_.reset();
  std::filesystem::remove(root_ + "/engine.sock");
  const auto result = mirn({"system", "network-check"});
  EXPECT_EQ(result.err, "Error: Could not connect to Mirn. Is Mirn.app running?\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SystemCommands, MirrorsAreKeptInThePrivateConfigFolder) {
  engine_.reset();  // no engine needed
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps{
      {{"system", "config", "mirror"}, "No registry mirrors configured.\n"},
      {{"system", "config", "mirror", "set", "docker.io", "http://localhost:5000"},
       "Mirror set: docker.io \u2192 http://localhost:5000\n"},
      {{"system", "config", "mirror", "set", "ghcr.io", "http://a"}, "Mirror set: ghcr.io \u2192 http://a\n"},
      {{"system", "config", "mirror", "set", "ghcr.io", "http://b"}, "Mirror set: ghcr.io \u2192 http://b\n"},
      {{"system", "config", "mirror", "ls"},
       "REGISTRY    MIRROR\ndocker.io   http://localhost:5000\nghcr.io     http://b\n"},
      {{"system", "config", "mirror", "set", "registry.example.com", "http://c"},
       "Mirror set: registry.example.com \u2192 http://c\n"},
      {{"-o", "json", "system", "config", "mirror"},
       "REGISTRY              MIRROR\ndocker.io             http://localhost:5000\nghcr.io               "
       "http://b\nregistry.example.com  http://c\n"},
      {{"system", "config", "mirror", "rm", "nothing.io"}, "Mirror removed: nothing.io\n"},
      {{"system", "config", "mirror", "remove", "docker.io"}, "Mirror removed: docker.io\n"},
      {{"system", "config", "mirror", "rm", "ghcr.io"}, "Mirror removed: ghcr.io\n"},
      {{"system", "config", "mirror", "rm", "registry.example.com"}, "Mirror removed: registry.example.com\n"},
      {{"system", "config", "mirror", "list"}, "No registry mirrors configured.\n"},
  };
  for (const auto& [arguments, out] : steps) {
    const auto result = mirn(arguments);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/config/software.quorvantic.Mirn.shared.json"));
}

}  // namespace
}  // namespace mirn::cli::testing
