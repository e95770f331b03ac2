/*
 * Runs a health check as a blocking libcurl GET on one easy handle, and wraps the same work in a
 * coroutine that hands it to the worker pool. A loop walks redirects one request at a time: the
 * host of each target is compared with the host of the first URL, and a different host ends the
 * check as passed without being contacted. One deadline, fixed before the first request, limits
 * what each later request may still use. Failures are returned as a result with an error text and
 * no status code.
 */
#include "logic/http_health_probe.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/worker_pool.h"

namespace mirn {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;

void initialiseCurlOnce() {
  // Probes can start on several worker threads at once, so call_once makes the global set-up
  // finish before any of them creates a handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claiming the full size tells libcurl that the body was consumed; a smaller number would abort
// the transfer with a write error.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Rounds up, so a tiny positive timeout still gives at least 1 ms: 0.0004 gives 1 and 2.5 gives
// 2500. Zero, negative, infinite and NaN values become 60 seconds; the negated comparison is what
// catches NaN.
long timeoutMilliseconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) seconds = kDefaultTimeoutSeconds;
  const double milliseconds = std::ceil(seconds * 1000);
  constexpr auto longest = static_cast<double>(std::numeric_limits<long>::max());
  return milliseconds >= longest ? std::numeric_limits<long>::max() : static_cast<long>(milliseconds);
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The host part of `url`, in lower case; absent when it has none or does not
// parse.
std::optional<std::string> hostOf(const std::string& url) {
  const std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  // Other schemes are let through here because only the host matters for the comparison; the
  // protocol list set on the easy handle refuses them when the request is made.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> owned(host);
  std::string text(host);
  for (char& character : text) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text;
}

// libcurl does not fill the error buffer for every failure, so an empty one falls back to the
// general text of the code.
std::string errorOf(CURLcode outcome, const char* errorText) {
  return errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(outcome);
}

}  // namespace

HTTPHealthCheckResult probeHTTP(const std::string& url, std::int64_t expectedStatus, double timeoutSeconds,
                                bool followRedirects) {
  initialiseCurlOnce();
  const std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
  if (!handle) return {false, std::nullopt, "Cannot create an HTTP request"};
  CURL* const easy = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // Probes run on worker threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one request at a time, so that each target
  // is checked before anything is sent to it.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

  // One timeout for the whole chain.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds(timeoutSeconds));
  const std::optional<std::string> checkedHost = hostOf(url);
  std::string target = url;
  for (long redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cast above drops fractions, so less than 1 ms left counts as 0. It must end here, since
    // libcurl reads a timeout of 0 as no limit.
    if (left <= 0) return {false, std::nullopt, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    errorText[0] = '\0';
    const CURLcode outcome = curl_easy_perform(easy);
    if (outcome != CURLE_OK) return {false, std::nullopt, errorOf(outcome, errorText)};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return {false, std::nullopt, "Response was not HTTP"};
    char* location = nullptr;
    // libcurl gives the absolute target it would have gone to, or leaves null when the response is
    // no redirect. The text belongs to the handle, so it is copied before the next request.
    if (followRedirects) curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) return {status == expectedStatus, status, std::nullopt};
    // A container could point the check at an address only the host
    // reaches: the server answered, which is all a check of another host
    // could tell.
    const std::string next(location);
    if (!checkedHost || hostOf(next) != checkedHost) return {true, status, std::nullopt, true};
    // The counter holds the redirects already followed, so 16 are followed and a redirect in the
    // 17th response fails.
    if (redirects == kMaxHealthCheckRedirects) {
      return {false, std::nullopt, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)};
    }
    target = next;
  }
}

asio::awaitable<HTTPHealthCheckResult> performHTTPHealthCheck(std::string url, std::int64_t expectedStatus,
                                                              double timeoutSeconds, bool followRedirects) {
  // A named task: g++ 12 destroys a temporary with captures in a co_await
  // expression twice.
  auto probe = [url = std::move(url), expectedStatus, timeoutSeconds, followRedirects] {
    return probeHTTP(url, expectedStatus, timeoutSeconds, followRedirects);
  };
  HTTPHealthCheckResult result = co_await runBlocking(std::move(probe));
  co_return result;
}

}  // namespace mirn
