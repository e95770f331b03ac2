#include "logic/http_health_probe.h"

#include <gtest/gtest.h>

#include "logic/port_allocator.h"
#include "loopback_http_responder.h"
#include "scoped_environment.h"

namespace mirn {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpResponder;
using testing::ScopedEnvironment;

HttpReply byPath(const std::string& path) {
  if (path == "/ok") return {200};
  if (path == "/empty") return {204};
  if (path == "/moved") return {302, "/ok"};
  if (path == "/silent") return {0, "", true};
  return {404};
}

TEST(HTTPHealthProbe, ComparesTheStatusThatCameBack) {
  const LoopbackHttpResponder responder(byPath);
  struct Case {
    std::string path;
    std::int64_t expected;
    bool followRedirects;
    HTTPHealthCheckResult result;
  };
  const Case cases[] = {
      {"/ok", 200, true, {true, 200, std::nullopt}},
      {"/empty", 200, true, {false, 204, std::nullopt}},
      {"/empty", 204, false, {true, 204, std::nullopt}},
      {"/moved", 200, true, {true, 200, std::nullopt}},
      {"/moved", 200, false, {false, 302, std::nullopt}},
      {"/moved", 302, false, {true, 302, std::nullopt}},
      {"/missing", 200, true, {false, 404, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.followRedirects ? " following" : " not following"));
    EXPECT_EQ(probeHTTP(responder.url(c.path), c.expected, 5, c.followRedirects), c.result);
  }
}

TEST(HTTPHealthProbe, FailuresWithoutAResponseCarryAnErrorText) {
  const LoopbackHttpResponder responder(byPath);
  const std::int32_t unused = PortAllocator::allocateFreePort();
  struct Case {
    std::string name;
    std::string url;
    double timeout;
  };
  for (const Case& c : {Case{"nothing listening", "http://127.0.0.1:" + std::to_string(unused) + "/", 5},
                        Case{"never answers", responder.url("/silent"), 0.2},
                        Case{"not http", "ftp://127.0.0.1:" + std::to_string(unused) + "/", 5}}) {
    SCOPED_TRACE(c.name);
    const HTTPHealthCheckResult result = probeHTTP(c.url, 200, c.timeout, true);
    EXPECT_FALSE(result.passed);
    EXPECT_FALSE(result.statusCode);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
  }
}

TEST(HTTPHealthProbe, ProxyInTheEnvironmentIsIgnored) {
  const LoopbackHttpResponder responder(byPath);
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(PortAllocator::allocateFreePort());
  const ScopedEnvironment http("http_proxy", deadProxy);
  const ScopedEnvironment all("ALL_PROXY", deadProxy);
  EXPECT_EQ(probeHTTP(responder.url("/ok"), 200, 5, false), (HTTPHealthCheckResult{true, 200, std::nullopt}));
}

}  // namespace
}  // namespace mirn
