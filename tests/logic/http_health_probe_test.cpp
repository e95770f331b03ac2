/*
 * Sends real HTTP requests from probeHTTP to loopback servers and compares the whole result: pass
 * or fail, status, error text and the mark for a redirect to another host. The servers also record
 * the paths they were asked for, which shows where redirects were followed and where they were
 * not. Requests that get no response must yield an error text and no status.
 */
#include "logic/http_health_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/port_allocator.h"
#include "loopback_http_responder.h"
#include "scoped_environment.h"

namespace mirn {
namespace {

using testing::HttpReply;
using testing::LoopbackHttpResponder;
using testing::ScopedEnvironment;

// "/moved" redirects with a relative location, which stays on the same server, and "/silent" keeps
// the connection open without replying, so that the probe has to time out.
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
  // With following off, the redirect's own status is what gets compared: 302 fails against 200 and
  // passes against 302. With following on, "/moved" ends at "/ok" and reports 200.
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

// A redirect is followed only to the check's own host, whatever its port;
// one to another host (here "localhost" for a check of 127.0.0.1) is never
// requested, and the attempt passes.
TEST(HTTPHealthProbe, FollowsRedirectsOnlyToTheSameHost) {
  const LoopbackHttpResponder otherPort(byPath);
  const LoopbackHttpResponder elsewhere(byPath);
  const LoopbackHttpResponder responder([&](const std::string& path) -> HttpReply {
    if (path == "/other-port") return {307, otherPort.url("/ok")};
    if (path == "/other-host") return {302, "http://localhost:" + std::to_string(elsewhere.port()) + "/ok"};
    if (path == "/other-host-upper-case") return {302, "HTTP://LOCALHOST:" + std::to_string(elsewhere.port()) + "/ok"};
    if (path == "/same-host-upper-case") return {301, "HTTP://127.0.0.1:" + std::to_string(otherPort.port()) + "/ok"};
    if (path == "/other-scheme") return {302, "ftp://localhost/ok"};
    if (path == "/loop") return {302, "/loop"};
    return byPath(path);
  });
  struct Case {
    std::string path;
    bool followRedirects;
    HTTPHealthCheckResult result;
    std::vector<std::string> otherPortPaths;
  };
  // The fourth value marks a redirect to another host, which passes with 302 although 200 was
  // expected. Upper-case schemes and hosts must be treated like lower-case ones. With following
  // off, the same redirect is an ordinary mismatch and fails.
  const Case cases[] = {
      {"/moved", true, {true, 200, std::nullopt}, {}},
      {"/other-port", true, {true, 200, std::nullopt}, {"/ok"}},
      {"/same-host-upper-case", true, {true, 200, std::nullopt}, {"/ok"}},
      {"/other-host", true, {true, 302, std::nullopt, true}, {}},
      {"/other-host-upper-case", true, {true, 302, std::nullopt, true}, {}},
      {"/other-scheme", true, {true, 302, std::nullopt, true}, {}},
      {"/other-host", false, {false, 302, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.followRedirects ? " following" : " not following"));
    // Recorded paths pile up over the rows, so only those added since this count belong to the
    // current one.
    const std::size_t before = otherPort.paths().size();
    EXPECT_EQ(probeHTTP(responder.url(c.path), 200, 5, c.followRedirects), c.result);
    const std::vector<std::string> seen = otherPort.paths();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              c.otherPortPaths);
  }
  EXPECT_EQ(elsewhere.paths(), std::vector<std::string>{});

  const HTTPHealthCheckResult looping = probeHTTP(responder.url("/loop"), 200, 5, true);
  EXPECT_FALSE(looping.passed);
  EXPECT_TRUE(looping.error);
  std::size_t loops = 0;
  for (const std::string& path : responder.paths()) loops += path == "/loop" ? 1 : 0;
  // The first request plus each permitted redirect: the limit bounds the redirects followed, not
  // the requests sent.
  EXPECT_EQ(loops, static_cast<std::size_t>(kMaxHealthCheckRedirects) + 1);
}

TEST(HTTPHealthProbe, FailuresWithoutAResponseCarryAnErrorText) {
  const LoopbackHttpResponder responder(byPath);
  const std::int32_t unused = PortAllocator::allocateFreePort();
  struct Case {
    std::string name;
    std::string url;
    double timeout;
  };
  // Three ways to get no response: a port nobody listens on, a server that stays silent past a
  // timeout of 0.2 s, and a scheme other than HTTP.
  for (const Case& c : {Case{"nothing listening", "http://127.0.0.1:" + std::to_string(unused) + "/", 5},
                        Case{"never answers", responder.url("/silent"), 0.2},
                        Case{"not http", "ftp://127.0.0.1:" + std::to_string(unused) + "/", 5}}) {
    SCOPED_TRACE(c.name);
    const HTTPHealthCheckResult result = probeHTTP(c.url, 200, c.timeout, true);
    EXPECT_FALSE(result.passed);
    EXPECT_FALSE(result.statusCode);
    // Stops here if there is no error, because the next line dereferences it.
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());
  }
}

// Nothing is meant to listen on the proxy's port, so a request sent through it would fail; the 200
// shows that the probe connected directly.
TEST(HTTPHealthProbe, ProxyInTheEnvironmentIsIgnored) {
  const LoopbackHttpResponder responder(byPath);
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(PortAllocator::allocateFreePort());
  const ScopedEnvironment http("http_proxy", deadProxy);
  const ScopedEnvironment all("ALL_PROXY", deadProxy);
  EXPECT_EQ(probeHTTP(responder.url("/ok"), 200, 5, false), (HTTPHealthCheckResult{true, 200, std::nullopt}));
}

}  // namespace
}  // namespace mirn
