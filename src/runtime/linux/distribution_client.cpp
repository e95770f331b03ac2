/*
 * Pulls from a container registry over HTTP with libcurl: it gets a bearer token when the registry
 * asks for one, reads manifests into memory and streams blobs into a ContentStore. fetchManifest()
 * and fetchBlobs() both start with authenticate(), which leaves its token in token_ for the
 * requests that follow. Small answers go through get(), one transfer at a time, while blobs share
 * one multi handle and each write to their own Ingest. curl's callbacks can do no more than end a
 * transfer, so they leave a flag behind, which the code driving the transfer turns into an
 * exception. A requested stop ends either path with the same cancellation error.
 */
#include "runtime/linux/distribution_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "runtime/errors.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {

namespace {

// 4194304 bytes. It bounds an answer held in memory, the kept part of a blob's error body and the
// body of a followed redirect, and it decides which blobs get a total time limit. The error texts
// below spell it out as 4 MiB, so they change with it.
constexpr std::size_t kMaxSmallBody = 4 * 1024 * 1024;

// curl's global setup comes before any handle is made and is not thread-safe in every build, so
// clients built on several threads share one call.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::string lowercased(std::string text) {
  // tolower() is undefined for a negative char, hence the unsigned parameter.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text of a failed transfer: curl's message and details, then the
// system's description of the socket error, which callers look for.
std::string transferFailure(CURL* easy, CURLcode code, const char* errorBuffer, const std::string& url) {
  std::string text = "Request to " + url + " failed: " + curl_easy_strerror(code);
  if (errorBuffer != nullptr && errorBuffer[0] != '\0') text += std::string(" (") + errorBuffer + ")";
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno != 0) text += std::string(": ") + std::strerror(static_cast<int>(osErrno));
  return text;
}

// A registry's error body names a code and a message; keep them in the text,
// as printable text, since they end up on terminals and in the log.
std::string statusFailure(long status, const std::string& url, const std::string& body) {
  std::string text = "Registry answered HTTP " + std::to_string(status) + " for " + url;
  // With exceptions off, a body that is not JSON gives a discarded value, for which is_object() is
  // false; the text then ends at the URL.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("errors") && json["errors"].is_array() && !json["errors"].empty()) {
    const auto& first = json["errors"][0];
    if (first.is_object()) {
      text += ":";
      // On a 403, {"code":"DENIED","message":"no pull"} adds ": DENIED no pull". A key that is
      // missing or no string is skipped.
      for (const char* key : {"code", "message"}) {
        if (first.contains(key) && first[key].is_string()) text += " " + printableText(first[key].get<std::string>());
      }
    }
  }
  return text;
}

// What curl's transfer callback watches over one transfer.
struct TransferWatch {
  CURL* easy = nullptr;
  const std::stop_token* stop = nullptr;
  // Lets the caller name the reason, as curl itself reports no more than an abort by callback.
  bool redirectBodyTooLarge = false;
};

// Ends a transfer once a stop has been requested, or once the body of a
// redirect passes the small-answer bound: curl reads the body of a redirect
// it follows without handing it to the write callback, so nothing else bounds
// it, and a fast endless one never trips the speed floor. curl calls this at
// least about once a second and after every read; perform() wakes it sooner.
int watchTransfer(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& watch = *static_cast<TransferWatch*>(data);
  // Any non-zero return makes curl abort the transfer.
  if (watch.stop->stop_requested()) return 1;
  if (received > static_cast<curl_off_t>(kMaxSmallBody)) {
    // `received` counts the current answer's body alone; the status is that
    // answer's once its head has come.
    long status = 0;
    curl_easy_getinfo(watch.easy, CURLINFO_RESPONSE_CODE, &status);
    // 302 / 100 is 3, so a redirect is cut here. A 200 past the bound goes on: a blob may be far
    // larger, and its Ingest counts its bytes.
    if (status / 100 == 3) {
      watch.redirectBodyTooLarge = true;
      return 1;
    }
  }
  return 0;
}

RegistryError redirectBodyFailure(const std::string& url) {
  return RegistryError("A redirect answered for " + url + " sent a body larger than 4 MiB");
}

// curl copies the URL but keeps the pointers to the header list, the error buffer and the watch,
// so those three must stay in place until the transfer is over. get() has them on its stack,
// fetchBlobs() in a BlobTransfer.
void setCommonOptions(CURL* easy, const std::string& url, curl_slist* headers, char* errorBuffer,
                      const TransferLimits& limits, TransferWatch& watch) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "mirn");
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Blob GETs redirect to storage hosts; curl drops a custom Authorization
  // header when a redirect leaves the host, so the token stays with the registry.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Servers choose some of these URLs, namely the token realm and redirect targets; one with
  // another scheme, such as file, fails.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled or trickling transfer fails rather than holds the pull.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.floorBytesPerSecond));
  // The speed must stay below the floor for this many seconds, so a short pause does not end a
  // transfer.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.floorWindow.count()));
  // curl calls the progress callback only with NOPROGRESS off; without this line watchTransfer()
  // would never run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  watch.easy = easy;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchTransfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
}

// An answer of at most the small-answer bound must arrive whole in time.
void setSmallAnswerTime(CURL* easy, const TransferLimits& limits) {
  // Covers the whole transfer, connecting and redirects included, unlike the speed floor, which a
  // slow but steady sender can meet for ever.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limits.smallAnswerTime.count()));
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Wakes a multi handle's poll when a stop is requested, so that the loop
// around it sees the stop at once.
class WakeOnStop {
 public:
  // With a stop already requested, the callback runs inside this constructor; curl remembers the
  // wakeup and the next poll returns at once.
  WakeOnStop(const std::stop_token& stop, CURLM* multi) : callback_(stop, Wake{multi}) {}

 private:
  struct Wake {
    CURLM* multi;
    // Runs on whichever thread requests the stop, and curl_multi_wakeup() is a multi call that
    // curl allows from another thread.
    void operator()() const { curl_multi_wakeup(multi); }
  };
  // Its destructor waits for a callback running on another thread. A WakeOnStop must therefore be
  // declared after the multi handle, so that it goes first and no wakeup reaches a cleaned-up
  // handle.
  std::stop_callback<Wake> callback_;
};

RegistryError stoppedError() { return RegistryError("The image pull was cancelled"); }

// Runs `easy` on a multi handle of its own to its end, or until a stop is
// requested; then it throws, also when curl ended the transfer for it.
CURLcode perform(CURL* easy, const std::stop_token& stop) {
  Multi multi(curl_multi_init());
  if (!multi) throw RegistryError("Cannot start an HTTP transfer");
  curl_multi_add_handle(multi.get(), easy);
  const WakeOnStop wake(stop, multi.get());
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && !stop.stop_requested()) {
    int active = 0;
    curl_multi_perform(multi.get(), &active);
    int queued = 0;
    // The message belongs to curl and does not outlast the handle's removal, so the result is
    // copied out.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    // Waits for socket activity or a wakeup, at most 1000 ms. Skipped once done, or a finished
    // answer could be held up for that long.
    if (!done) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  // Comes before the result is returned: a stop can end the loop with `result` still CURLE_OK,
  // which would read as a complete answer.
  if (stop.stop_requested()) throw stoppedError();
  return result;
}

// curl_slist_append() copies its text, so the temporary strings may go. With no accept and no
// token the list stays null, which curl takes as no custom headers.
HeaderList makeHeaders(const std::string& accept, const std::optional<std::string>& token) {
  curl_slist* list = nullptr;
  if (!accept.empty()) list = curl_slist_append(list, ("Accept: " + accept).c_str());
  if (token) list = curl_slist_append(list, ("Authorization: Bearer " + *token).c_str());
  return HeaderList(list);
}

// key="value" pairs of a WWW-Authenticate challenge after its scheme.
std::map<std::string, std::string> challengeParameters(std::string_view text) {
  // realm="r",service="a,b" gives r and "a,b": a comma inside quotes belongs to the value. A
  // repeated key keeps its last value.
  std::map<std::string, std::string> result;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    const auto equals = text.find('=', at);
    if (equals == std::string_view::npos) break;
    const auto key = lowercased(std::string(text.substr(at, equals - at)));
    at = equals + 1;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      while (at < text.size() && text[at] != '"') {
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of ending it.
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at++];
      }
      // Steps over the closing quote. Where none came, `at` ends one past the size, which the
      // outer loop still takes as the end.
      ++at;
    } else {
      const auto end = text.find(',', at);
      value = std::string(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end == std::string_view::npos ? text.size() : end;
    }
    result[key] = value;
  }
  return result;
}

// Percent-encodes a query value: ":" becomes %3A and "/" becomes %2F, so text from the challenge
// cannot add parameters of its own. The buffer is curl's and goes back through curl_free().
std::string escaped(CURL* easy, const std::string& text) {
  char* raw = curl_easy_escape(easy, text.c_str(), static_cast<int>(text.size()));
  std::string result = raw;
  curl_free(raw);
  return result;
}

}  // namespace

struct DistributionClient::Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool tooLarge = false;
};

namespace {

// A return other than `length` makes curl end the transfer with a write error.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = *static_cast<DistributionClient::Response*>(user);
  const auto length = size * count;
  // Tested before the append, so the body never passes the bound: exactly 4194304 bytes are
  // accepted, one more is not.
  if (response.body.size() + length > kMaxSmallBody) {
    response.tooLarge = true;
    return 0;
  }
  response.body.append(data, length);
  return length;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = *static_cast<DistributionClient::Response*>(user);
  const std::string_view line(data, size * count);
  // Without the clear, a header that the redirect sent and the final answer lacks would be taken
  // for the final answer's.
  if (line.starts_with("HTTP/")) response.headers.clear();  // a new response after a redirect
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // Header names are case-insensitive, so lookups use lower case. A header sent twice keeps its
    // last value.
    response.headers[lowercased(std::string(line.substr(0, colon)))] = std::string(value);
  }
  return size * count;
}

}  // namespace

DistributionClient::DistributionClient(std::string host, std::string repository, bool insecure,
                                       TransferLimits limits, std::stop_token stop)
    : base_((insecure ? "http://" : "https://") + host),
      repository_(std::move(repository)),
      limits_(limits),
      stop_(std::move(stop)) {
  // No connection is made here; the first request is authenticate()'s probe.
  initCurlOnce();
}

DistributionClient::~DistributionClient() = default;

// `path` brings its own slash: repository a/b with /blobs/x gives /v2/a/b/blobs/x after the base.
std::string DistributionClient::url(const std::string& path) const { return base_ + "/v2/" + repository_ + path; }

// Fetches one small answer whole, on a handle of its own. Failed transfers throw, but an answer of
// any HTTP status is returned, since authenticate() has to read a 401; callers judge the status.
DistributionClient::Response DistributionClient::get(const std::string& target, const std::string& accept) {
  Easy easy(curl_easy_init());
  if (!easy) throw RegistryError("Cannot start an HTTP transfer");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const auto headers = makeHeaders(accept, token_);
  TransferWatch watch{.stop = &stop_};
  setCommonOptions(easy.get(), target, headers.get(), errorBuffer, limits_, watch);
  setSmallAnswerTime(easy.get(), limits_);
  Response response;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &response);
  const auto code = perform(easy.get(), stop_);
  // The flags come before `code`: where a callback ended the transfer, curl's code would name just
  // a write error or an abort.
  if (response.tooLarge) throw RegistryError("The answer to " + target + " is larger than 4 MiB");
  if (watch.redirectBodyTooLarge) throw redirectBodyFailure(target);
  if (code != CURLE_OK) throw RegistryError(transferFailure(easy.get(), code, errorBuffer, target));
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Probes the registry's base endpoint. A 2xx means no token is needed and token_ stays empty; a
// 401 with a bearer challenge leads to the token service its realm names; anything else throws.
// authenticated_ is set at the very end, so after a failure the next call starts over.
void DistributionClient::authenticate() {
  if (authenticated_) return;
  const auto probe = base_ + "/v2/";
  const auto answer = get(probe, "");
  if (answer.status == 401) {
    const auto challenge = answer.headers.find("www-authenticate");
    // "Bearer " is 7 characters, compared without case; the parameters start right after its
    // space.
    if (challenge == answer.headers.end() || lowercased(challenge->second.substr(0, 7)) != "bearer ") {
      throw RegistryError(statusFailure(answer.status, probe, answer.body), answer.status);
    }
    const auto parameters = challengeParameters(std::string_view(challenge->second).substr(7));
    const auto realm = parameters.find("realm");
    if (realm == parameters.end() || realm->second.empty()) {
      throw RegistryError("The registry's bearer challenge names no realm", answer.status);
    }
    Easy escaper(curl_easy_init());
    // The realm may already carry a query, which is then continued with "&". For a realm R without
    // one, service s and repository a/b, the result is
    // R?service=s&scope=repository%3Aa%2Fb%3Apull.
    std::string tokenUrl = realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&");
    const auto service = parameters.find("service");
    if (service != parameters.end()) tokenUrl += "service=" + escaped(escaper.get(), service->second) + "&";
    tokenUrl += "scope=" + escaped(escaper.get(), "repository:" + repository_ + ":pull");
    const auto tokenAnswer = get(tokenUrl, "application/json");
    if (tokenAnswer.status / 100 != 2) {
      throw RegistryError(statusFailure(tokenAnswer.status, tokenUrl, tokenAnswer.body), tokenAnswer.status);
    }
    const auto json = nlohmann::json::parse(tokenAnswer.body, nullptr, false);
    // Token services use either name; the first non-empty string wins, "token" before
    // "access_token".
    for (const char* key : {"token", "access_token"}) {
      if (json.is_object() && json.contains(key) && json[key].is_string() && !json[key].get<std::string>().empty()) {
        token_ = json[key].get<std::string>();
        break;
      }
    }
    if (!token_) throw RegistryError("The token service at " + realm->second + " sent no token");
  } else if (answer.status / 100 != 2) {
    throw RegistryError(statusFailure(answer.status, probe, answer.body), answer.status);
  }
  authenticated_ = true;
}

FetchedManifest DistributionClient::fetchManifest(const std::string& tagOrDigest) {
  authenticate();
  // Registries answer 404 to an OCI manifest unless the OCI types are accepted.
  const std::string accept = std::string(media_types::ociIndex) + ", " + std::string(media_types::ociManifest) + ", " +
                             std::string(media_types::dockerManifestList) + ", " +
                             std::string(media_types::dockerManifest);
  const auto target = url("/manifests/" + tagOrDigest);
  auto answer = get(target, accept);
  if (answer.status / 100 != 2) throw RegistryError(statusFailure(answer.status, target, answer.body), answer.status);
  FetchedManifest manifest;
  // Taken over the bytes as they arrived, since JSON written out again after parsing could differ
  // and so change the digest.
  manifest.digest = Sha256::of(answer.body);
  // A tag cannot hold a colon, so a colon marks a digest. For a tag there is nothing to compare
  // with, and the computed digest is simply reported.
  if (tagOrDigest.find(':') != std::string::npos && manifest.digest != tagOrDigest) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument,
                       "Digest mismatch: expected " + tagOrDigest + ", got " + manifest.digest);
  }
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!json.is_object()) throw RegistryError("The manifest at " + target + " is not a JSON object");
  // Comes before the media type checks, so that such a manifest gets this message rather than one
  // about its type.
  if (json.contains("schemaVersion") && json["schemaVersion"] == 1) {
    throw RuntimeError(RuntimeErrorCode::unsupported, "Schema 1 manifests are not supported: " + target);
  }
  // The document's own mediaType wins over the header and is not replaced: an unknown one ends in
  // the unsupported error below.
  if (json.contains("mediaType") && json["mediaType"].is_string()) {
    manifest.mediaType = json["mediaType"].get<std::string>();
  } else {
    const auto contentType = answer.headers.find("content-type");
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
    // ";" find() gives npos and the whole value stays.
    manifest.mediaType = contentType == answer.headers.end() ? "" : contentType->second.substr(0, contentType->second.find(';'));
    if (!media_types::isIndex(manifest.mediaType) && !media_types::isManifest(manifest.mediaType)) {
      // A missing or generic header type decides nothing, so the shape does: a "manifests" key
      // makes it an index, anything else a manifest.
      manifest.mediaType = std::string(json.contains("manifests") ? media_types::ociIndex : media_types::ociManifest);
    }
  }
  if (!media_types::isIndex(manifest.mediaType) && !media_types::isManifest(manifest.mediaType)) {
    throw RuntimeError(RuntimeErrorCode::unsupported, "Unsupported manifest type " + manifest.mediaType + ": " + target);
  }
  manifest.bytes = std::move(answer.body);
  return manifest;
}

namespace {

struct BlobTransfer {
  Descriptor descriptor;
  std::string url;
  std::unique_ptr<ContentStore::Ingest> ingest;
  Easy easy;
  HeaderList headers;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string errorBody;  // the body of a non-2xx answer, capped
  bool overflow = false;
  bool errorBodyCut = false;  // the transfer ended at the error body's cap
  TransferWatch watch;
  // Shared by all transfers of one fetchBlobs() call. It needs no lock, as curl runs the callbacks
  // on the thread that drives the multi handle.
  std::int64_t* fetched = nullptr;
};

std::size_t writeBlob(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<BlobTransfer*>(user);
  const auto length = size * count;
  long status = 0;
  // The head has arrived before any body bytes, so the status is known here. It keeps the text of
  // an error answer out of the Ingest.
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 != 2) {
    // Only the start of an error body is kept, and the rest is not read: an
    // endless body ends here.
    const auto room = kMaxSmallBody - transfer.errorBody.size();
    transfer.errorBody.append(data, std::min(room, length));
    // With 4194000 bytes kept, room is 304: a piece of 200 fits and the transfer goes on, while a
    // piece of 1000 adds its first 304 and ends it.
    if (length < room) return length;
    transfer.errorBodyCut = true;
    return 0;
  }
  if (!transfer.ingest->append(std::string_view(data, length))) {
    transfer.overflow = true;
    return 0;
  }
  *transfer.fetched += static_cast<std::int64_t>(length);
  return length;
}

}  // namespace

// Drives all downloads on the calling thread. The first failure ends every one still running, and
// their uncommitted Ingests are dropped, while blobs committed before it stay in the store. No
// entry is looked up in the store first.
void DistributionClient::fetchBlobs(const std::vector<Descriptor>& blobs, ContentStore& store, int maxConcurrent,
                                    const PullProgress& progress) {
  // An empty list costs no request, not even the probe.
  if (blobs.empty()) return;
  authenticate();
  Multi multi(curl_multi_init());
  if (!multi) throw RegistryError("Cannot start an HTTP transfer");
  const WakeOnStop wake(stop_, multi.get());
  std::int64_t total = 0;
  for (const auto& blob : blobs) total += blob.size;
  std::int64_t fetched = 0;
  // A list, because its elements keep their addresses while others come and go: curl holds
  // pointers to each transfer, its error buffer and its watch.
  std::list<BlobTransfer> running;
  std::size_t next = 0;
  // At least 1: with 0 nothing would start, and the call would return as if all had been fetched.
  const auto limit = static_cast<std::size_t>(std::max(1, maxConcurrent));

  const auto startNext = [&] {
    auto& transfer = running.emplace_back();
    transfer.descriptor = blobs[next++];
    transfer.url = url("/blobs/" + transfer.descriptor.digest);
    transfer.ingest = std::make_unique<ContentStore::Ingest>(store, transfer.descriptor);
    transfer.easy = Easy(curl_easy_init());
    transfer.headers = makeHeaders("", token_);
    transfer.fetched = &fetched;
    transfer.watch.stop = &stop_;
    setCommonOptions(transfer.easy.get(), transfer.url, transfer.headers.get(), transfer.errorBuffer, limits_,
                     transfer.watch);
    // A larger blob has no total time limit, as its time grows with its size; the speed floor
    // still holds for it.
    if (transfer.descriptor.size <= static_cast<std::int64_t>(kMaxSmallBody)) {
      setSmallAnswerTime(transfer.easy.get(), limits_);
    }
    curl_easy_setopt(transfer.easy.get(), CURLOPT_WRITEFUNCTION, writeBlob);
    curl_easy_setopt(transfer.easy.get(), CURLOPT_WRITEDATA, &transfer);
    // Leads from a finished handle back to its transfer in the loop below.
    curl_easy_setopt(transfer.easy.get(), CURLOPT_PRIVATE, &transfer);
    curl_multi_add_handle(multi.get(), transfer.easy.get());
  };
  // Removes every handle from the multi handle before the transfers go.
  const auto detachAll = [&] {
    for (auto& transfer : running) curl_multi_remove_handle(multi.get(), transfer.easy.get());
    running.clear();
  };

  try {
    while (next < blobs.size() && running.size() < limit) startNext();
    while (!running.empty()) {
      if (stop_.stop_requested()) throw stoppedError();
      int active = 0;
      curl_multi_perform(multi.get(), &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        BlobTransfer* done = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
        const auto code = message->data.result;
        long status = 0;
        curl_easy_getinfo(done->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // These flags are read before curl's code for the same reason as in get().
        if (done->overflow) {
          throw RuntimeError(RuntimeErrorCode::invalidArgument,
                             "Content " + done->descriptor.digest + " is larger than its size");
        }
        if (done->watch.redirectBodyTooLarge) throw redirectBodyFailure(done->url);
        const bool errorAnswer = status / 100 != 2;
        // A transfer cut at the error body's cap has a failing code too, but its status says more,
        // so it falls through to the next check. Otherwise a failing code wins, even when a status
        // had come.
        if (code != CURLE_OK && !(errorAnswer && done->errorBodyCut)) {
          throw RegistryError(transferFailure(done->easy.get(), code, done->errorBuffer, done->url));
        }
        if (errorAnswer) throw RegistryError(statusFailure(status, done->url, done->errorBody), status);
        // Reached with a 2xx and a complete transfer. A body shorter than expected is caught here,
        // as append() refuses only surplus bytes.
        done->ingest->commit();
        curl_multi_remove_handle(multi.get(), done->easy.get());
        // Destroys `done` with its easy handle, so it must follow the handle's removal from the
        // multi handle and every other use of `done`.
        running.remove_if([done](const BlobTransfer& transfer) { return &transfer == done; });
        // The freed slot is filled before the outer loop tests `running`; otherwise, with a limit
        // of 1, the loop would end after the first blob.
        if (next < blobs.size()) startNext();
      }
      // Called every round, so about once a second even when no data comes, and also in the round
      // that finishes the last blob.
      if (progress) progress(fetched, total);
      if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  } catch (...) {
    detachAll();
    // A transfer that curl ended for a stop reads as the stop.
    if (stop_.stop_requested()) throw stoppedError();
    throw;
  }
}

}  // namespace mirn::runtime
