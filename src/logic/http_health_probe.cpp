#include "logic/http_health_probe.h"

#include <curl/curl.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/worker_pool.h"

namespace mirn {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long timeoutMilliseconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) seconds = kDefaultTimeoutSeconds;
  const double milliseconds = std::ceil(seconds * 1000);
  constexpr auto longest = static_cast<double>(std::numeric_limits<long>::max());
  return milliseconds >= longest ? std::numeric_limits<long>::max() : static_cast<long>(milliseconds);
}

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

HTTPHealthCheckResult probeHTTP(const std::string& url, std::int64_t expectedStatus, double timeoutSeconds,
                                bool followRedirects) {
  initialiseCurlOnce();
  const std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
  if (!handle) return {false, std::nullopt, "Cannot create an HTTP request"};
  CURL* const easy = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxHealthCheckRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMilliseconds(timeoutSeconds));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode outcome = curl_easy_perform(easy);
  if (outcome != CURLE_OK) {
    return {false, std::nullopt, errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(outcome)};
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return {false, std::nullopt, "Response was not HTTP"};
  return {status == expectedStatus, status, std::nullopt};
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
