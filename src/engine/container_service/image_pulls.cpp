/*
 * Resolves an image reference to a record ready to boot on this machine. pullImage asks
 * cachedRecord first and goes to pullWithMirror only when that yields nothing; either way the
 * record then passes through the snapshot store before its digest and size are reported. Failures
 * of the pull and of the snapshot step are logged with their raw text and leave as the
 * ContainerError that registryErrorMessage builds.
 */
#include "engine/container_service/image_pulls.h"

#include <asio/thread_pool.hpp>

#include <chrono>
#include <string_view>

#include "engine/snapshot_store.h"
#include "platform/exception_text.h"
#include "platform/stoppable_call.h"
#include "platform/unicode.h"
#include "platform/worker_pool.h"
#include "runtime/errors.h"

namespace mirn {

namespace {

using runtime::ImageRecord;
using runtime::Platform;

// Every pull fetches at most this many blobs at once.
constexpr int kMaxConcurrentDownloads = 3;

// The stored record of `reference` when the store read its manifest for
// this machine back: an index that merely offers this machine's platform
// does not count. Any failure to read it only means that the image is pulled.
asio::awaitable<std::optional<ImageRecord>> cachedRecord(const std::string& reference,
                                                         const ImagePullContext& context) {
  try {
    auto get = [store = context.imageStore, reference] { return store->get(reference); };
    auto record = co_await runBlocking(context.runtimePool, std::move(get));
    // Called for its failure alone: when the manifest cannot be read it throws, and the handler
    // below turns that into a missing record.
    record.manifestFor(Platform::host());
    co_return record;
  } catch (...) {
  }
  co_return std::nullopt;
}

// Gives fixed texts for known statuses and falls back to the error's own words: 503 reports a
// server error with its number, while 418 returns `description` unchanged.
std::string statusText(long status, const std::string& description) {
  switch (status) {
    case 401:
      return "Authentication required. The registry rejected the request (HTTP 401).";
    case 403:
      return "Access denied. You don't have permission to pull this image (HTTP 403).";
    case 404:
      return "Image not found on the registry. Check that the image name and tag are correct.";
    case 429:
      return "Rate limit exceeded. The registry is throttling requests. Try again later.";
    default:
      if (status >= 500 && status <= 599) {
        return "The registry returned a server error (HTTP " + std::to_string(status) + "). Try again later.";
      }
      return description;
  }
}

// Looks for fragments of the error text, case-sensitively, and the first group that matches
// decides: a text with both "Connection refused" and "TLS" is reported as a failed connection.
// Text without a known fragment passes through unchanged.
std::string descriptionText(const std::string& description) {
  const auto contains = [&](std::string_view part) { return description.find(part) != std::string::npos; };
  if (contains("Network is down") || contains("Network is unreachable")) {
    return "The network is down. Check your internet connection and try again.";
  }
  if (contains("Connection refused") || contains("ECONNREFUSED")) {
    return "Cannot connect to the registry. Check your network connection and try again.";
  }
  if (contains("TLS") || contains("SSL")) {
    return "Could not establish a secure connection to the registry. Check your network connection and try again.";
  }
  return description;
}

}  // namespace

ContainerError registryErrorMessage(const std::exception_ptr& error, const std::string& reference) {
  // Taken before the rethrow because both the status branch and the final fallback need it.
  const std::string description = printableText(exceptionText(error));
  try {
    std::rethrow_exception(error);
  } catch (const ContainerError& containerError) {
    return containerError;
  } catch (const runtime::RuntimeError& runtimeError) {
    // Other runtime error codes leave the try block here and reach the fallback at the end, which
    // judges them by their text.
    if (runtimeError.code() == runtime::RuntimeErrorCode::unsupported) {
      return ContainerError::pullFailed(reference, "This app does not support this computer (" +
                                                       Platform::host().text() +
                                                       "). Only images for other platforms are available.");
    }
  } catch (const runtime::RegistryError& registryError) {
    // A registry error that carries no status also goes on to the text-based fallback.
    if (registryError.status()) return ContainerError::pullFailed(reference, statusText(*registryError.status(), description));
  } catch (...) {
  }
  return ContainerError::pullFailed(reference, descriptionText(description));
}

asio::awaitable<runtime::ImageRecord> pullWithMirror(std::string reference, std::optional<Platform> platform,
                                                     ImagePullContext context) {
  // The mirror lookup reads the defaults file, so it runs off the caller's
  // executor too.
  auto pull = [store = context.imageStore, mirrorFor = context.mirrorFor, logger = context.logger, reference,
               platform](std::stop_token stop) {
    const auto mirror = mirrorFor(reference);
    // An unchanged reference means no mirror applies: the pull goes straight to the registry, with
    // the insecure flag off and no tagging needed.
    if (mirror.reference == reference) {
      return store->pull(reference, platform, false, {}, kMaxConcurrentDownloads, std::move(stop));
    }
    logger.info("Using mirror for " + reference + " -> " + mirror.reference +
                " (insecure: " + (mirror.insecure ? "true" : "false") + ")");
    // The record of this pull is dropped, since the one returned comes from the tag step. If the
    // pull throws, no tag is set.
    store->pull(mirror.reference, platform, mirror.insecure, {}, kMaxConcurrentDownloads, std::move(stop));
    // Later lookups go by the reference asked for.
    return store->tag(mirror.reference, reference);
  };
  co_return co_await runStoppableLongCall(std::move(pull), context.stop);
}

asio::awaitable<ImageInfo> pullImage(std::string reference, ImagePullContext context) {
  // Refers into this coroutine's own `context`, so the calls below must copy the context, not move
  // it away.
  const auto& logger = context.logger;
  // Logs the original error and only returns the translated one; the caller has to throw it.
  const auto fail = [&](const std::exception_ptr& error) {
    logger.error("Failed to pull image " + reference + ": " + exceptionText(error));
    return registryErrorMessage(error, reference);
  };
  logger.info("Pulling image: " + reference);

  auto record = co_await cachedRecord(reference, context);
  if (record) {
    logger.info("Image already cached locally with correct platform: " + reference);
  } else {
    // The error is carried out of the handler and translated after it, so `record` is set whenever
    // execution gets past this block.
    std::exception_ptr failure;
    try {
      record = co_await pullWithMirror(reference, Platform::host(), context);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) throw fail(failure);
  }
  logger.info("Successfully resolved image: " + reference + ", digest: " + record->descriptor().digest);

  logger.info("Pre-extracting snapshot for image: " + reference);
  // Tested only after the pull, so an image fetched by this call stays in the image store even
  // though the call fails.
  if (!context.snapshotStore) {
    const std::string missing = "Snapshot store not initialized";
    logger.error("Failed to pull image " + reference + ": " + missing);
    throw ContainerError::pullFailed(reference, missing);
  }
  std::exception_ptr failure;
  std::int64_t sizeBytes = 0;
  try {
    // The snapshot is made for cached images too, so a stored image whose unpack fails is still
    // reported as a failed pull.
    co_await context.snapshotStore->getOrCreateSnapshot(*record, Platform::host(), context.stop);
    logger.info("Snapshot pre-extracted for image: " + reference);
    // Read inside the try block, so a failure to work out the size also fails the call.
    sizeBytes = record->sizeFor(Platform::host());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw fail(failure);
  // The time is the moment this call finished, also for an image that was already stored.
  co_return ImageInfo{reference, record->descriptor().digest, sizeBytes, std::chrono::system_clock::now()};
}

}  // namespace mirn
