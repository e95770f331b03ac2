// Image pulls of the instance manager: the stored image when it has a
// manifest for this machine, else a pull from its registry (through the
// registry's mirror when one is set), then its root-filesystem snapshot made
// ahead of the first boot. Pull failures become plain messages.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "logic/registry_mirror.h"
#include "models/container_error.h"
#include "models/image_info.h"
#include "platform/logger.h"
#include "runtime/image.h"

namespace asio {
class thread_pool;
}  // namespace asio

namespace mirn {

class SnapshotStore;

using MirrorLookup = std::function<MirrorRewrite(const std::string& reference)>;

// What a pull works with; the instance manager fills it from its own parts.
struct ImagePullContext {
  std::shared_ptr<runtime::ImageStore> imageStore;
  // Where the image store's blocking calls run.
  asio::thread_pool& runtimePool;
  // Absent when it could not be opened; otherwise it outlives the pull.
  SnapshotStore* snapshotStore = nullptr;
  MirrorLookup mirrorFor = &RegistryMirror::rewrite;
  Logger logger{"software.quorvantic.Mirn", "ContainerService"};
  // A stop requested here ends the registry transfer, as a cancellation of
  // the awaiting coroutine does, and the wait for the snapshot's unpack.
  std::stop_token stop;
};

// Makes `reference` ready for this machine's platform: the stored copy when
// its index offers the platform, else a pull through `pullWithMirror`; then
// the snapshot. Every failure is a ContainerError (see registryErrorMessage).
// The result carries `reference` as asked for, and the image's real size.
asio::awaitable<ImageInfo> pullImage(std::string reference, ImagePullContext context);

// Pulls `reference`, or the mirror's copy of it with the mirror's insecure
// flag, tagged with `reference` afterwards. Fails with the image store's own
// error. The pull runs on a thread of its own, not on `runtimePool`, so that
// pulls held up by a registry never take the threads that boots and stops
// need; a cancellation of the awaiting coroutine or a stop of `context.stop`
// ends it.
asio::awaitable<runtime::ImageRecord> pullWithMirror(std::string reference, std::optional<runtime::Platform> platform,
                                                     ImagePullContext context);

// The error a failed pull of `reference` reports: a ContainerError as it is,
// anything else as `pullFailed(reference, <plain text>)`, its text made
// printable, as a registry's words may be in it.
ContainerError registryErrorMessage(const std::exception_ptr& error, const std::string& reference);

}  // namespace mirn
