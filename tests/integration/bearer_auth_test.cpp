// The anonymous bearer-token flow against a registry with token
// authentication, its realm served by the test.
#include <gtest/gtest.h>

#include "registry/crafted_images.h"
#include "registry/test_registry.h"
#include "registry/token_server.h"
#include "runtime/errors.h"
#include "runtime/linux/content_store.h"
#include "runtime/linux/oci_image_store.h"

namespace mirn::runtime {
namespace {

struct AuthCase {
  std::string name;
  bool refuse;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const AuthCase& value, std::ostream* out) { *out << value.name; }


class BearerAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(BearerAuthTest, PullsWithAnAnonymousTokenOrReports401) {
  const std::string service = "mirn-test-registry";
  // The images go in through an open registry on the same storage first.
  const auto storage = testing::makeTemporaryFolder("mirn-auth");
  // Must exist before the registry, which is configured with its realm and certificate. The
  // service and issuer names are the same on both sides.
  testing::TokenServer tokens(service, "mirn-test-issuer", GetParam().refuse);
  testing::TestRegistry registry(testing::TokenAuth{tokens.realm(), service, "mirn-test-issuer", tokens.certificate()});
  {
    // Pushing here needs no token. This registry is stopped before its storage is copied, and the
    // other registry's folder is removed first so that the copy takes its place.
    testing::TestRegistry open;
    testing::pushCraftedImages(open.host(), "unused");
    open.stop();
    std::filesystem::remove_all(registry.storage());
    std::filesystem::copy(open.storage(), registry.storage(), std::filesystem::copy_options::recursive);
  }
  OciImageStore store(storage, std::make_shared<ContentStore>(storage / "content"));
  const auto reference = registry.host() + "/multi-arch:latest";
  if (GetParam().refuse) {
    try {
      store.pull(reference, std::nullopt, true);
      FAIL() << "pulled although the token service refused";
    } catch (const RegistryError& error) {
      // Only a RegistryError is caught, so another exception type fails the case as well.
      EXPECT_EQ(error.status(), 401);
    }
  } else {
    const auto record = store.pull(reference, std::nullopt, true);
    EXPECT_GT(record.sizeFor(Platform::host()), 0);
    // Shows that the pull did go through the token service and was not simply let in.
    EXPECT_GE(tokens.requests(), 1);
  }
  std::filesystem::remove_all(storage);
}

// The lambda ends each test's name with "Grants" or "Refuses" in place of an index.
INSTANTIATE_TEST_SUITE_P(TokenService, BearerAuthTest,
                         ::testing::Values(AuthCase{"Grants", false}, AuthCase{"Refuses", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mirn::runtime
