/*
 * Runs the tool's `system` commands as processes and compares their output and status with exact
 * texts. The network check asks the engine, whose answers are scripted beforehand. The mirror
 * commands must work without one, so their tests drop the engine first. Mirrors live in a JSON
 * file below root_, which is how one run of the tool sees what an earlier run stored.
 */
#include <gtest/gtest.h>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

class SystemCommands : public MirnProcess {};

TEST_F(SystemCommands, NetworkCheck) {
  v1::CheckLocalNetworkResponse granted;
  granted.set_permission_granted(true);
  // One answer for each of the two runs below. The second holds neither a message nor an error,
  // and the tool must read it as denied.
  engine_->script("CheckLocalNetwork", {Answer{.messages = {message(granted)}}, Answer{}});
  auto result = mirn({"system", "network-check"});
  EXPECT_EQ(result.out, "Local network permission: granted\n");
  EXPECT_EQ(result.status, 0);
  result = mirn({"system", "network-check"});
  EXPECT_EQ(result.out,
            "Local network permission: denied\nApps may not be accessible. Check the host's firewall rules "
            "(nftables, iptables) for the apps' ports.\n");
  // A denial is a result, not an error: its text goes to the standard output and only the status
  // tells of it.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST_F(SystemCommands, NetworkCheckWithoutEngine) {
  engine_.reset();
  // Nothing may be left at the socket's path. remove() merely returns false if the file has
  // already gone.
  std::filesystem::remove(root_ + "/engine.sock");
  const auto result = mirn({"system", "network-check"});
  EXPECT_EQ(result.err, "Error: Could not connect to Mirn. Is the engine running? Start it with mirn-launch.\n");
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
  // A failed EXPECT does not end the loop, so one wrong step can make later ones fail too; look at
  // the first failure.
  for (const auto& [arguments, out] : steps) {
    const auto result = mirn(arguments);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // The file stays even though the steps have removed all mirrors again.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/config/software.quorvantic.Mirn.shared.json"));
}

// `message` is the part between "Error: " and the usage line, which is the same for all cases.
struct MirrorRefusal {
  const char* name;
  std::string registry;
  std::string mirror;
  std::string message;
};

class MirrorRefusals : public MirnProcess, public ::testing::WithParamInterface<MirrorRefusal> {};

TEST_P(MirrorRefusals, AreUsageErrorsThatStoreNothing) {
  engine_.reset();  // no engine needed
  const auto result = mirn({"system", "config", "mirror", "set", GetParam().registry, GetParam().mirror});
  // Usage errors have their own status, apart from the 1 that a denied or failed network check
  // gives.
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: " + GetParam().message + "\nUsage: mirn system config mirror set [OPTIONS] registry mirror\n");
  // A refused mirror must not even create the file, so the arguments have to be checked before
  // anything is written.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/config/software.quorvantic.Mirn.shared.json"));
}

// Starts with the quote that closes the refused URL, so a case joins it directly to the URL's
// text.
const std::string kNotHttp = "'. Expected an http:// or https:// URL (e.g. http://localhost:5000).";

// Two cases fix the order of the checks: with both texts empty the registry is reported, and with
// the registry "a b" it is the ftp URL that is reported. A scheme with no host after it is refused
// as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorRefusals,
    ::testing::Values(MirrorRefusal{"EmptyBoth", "", "", "Registry domain cannot be empty."},
                      MirrorRefusal{"EmptyRegistry", "", "http://localhost:5000", "Registry domain cannot be empty."},
                      MirrorRefusal{"EmptyMirror", "docker.io", "", "Mirror URL cannot be empty."},
                      MirrorRefusal{"Ftp", "a b", "ftp://x", "Invalid mirror URL 'ftp://x" + kNotHttp},
                      MirrorRefusal{"NoScheme", "docker.io", "localhost:5000",
                                    "Invalid mirror URL 'localhost:5000" + kNotHttp},
                      MirrorRefusal{"SchemeAlone", "docker.io", "https://", "Invalid mirror URL 'https://" + kNotHttp}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli::testing
