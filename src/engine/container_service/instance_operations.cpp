/*
 * Answers requests about instances, their logs and images. State held by the service is read and
 * changed on its strand: the public methods wrap a coroutine body in onStrand and await it. The
 * four metadata setters only describe their change as a MetadataEdit, and editInstanceMetadata
 * carries it out in a fixed order: wait for the turn, save the compose file, then update memory
 * and announce. Log and image calls hand the slow part to the log itself or to the runtime pool.
 */
#include <algorithm>

#include "engine/container_service/container_service.h"
#include "engine/container_service/image_pulls.h"
#include "engine/container_service/strand_calls.h"
#include "engine/container_service/subscription_tasks.h"
#include "logic/container_log.h"
#include "models/container_error.h"
#include "platform/worker_pool.h"
#include "runtime/image.h"

namespace mirn {

asio::awaitable<std::vector<AppInstance>> ContainerService::listInstances() {
  // The service comes in as a parameter, not a capture, so the coroutine's frame owns a reference
  // and keeps the service alive until the body ends.
  auto body = [](std::shared_ptr<ContainerService> self) -> asio::awaitable<std::vector<AppInstance>> {
    co_return self->instancesByCreation();
  };
  auto work = body(shared_from_this());
  co_return co_await onStrand(std::move(work));
}

// Must run on the strand, since it touches the instance maps directly. Other work can run there at
// each co_await, so whatever was looked up before one is checked or looked up again after it.
asio::awaitable<AppInstance> ContainerService::editInstanceMetadata(std::string instanceId, MetadataEdit edit) {
  if (!instances.contains(instanceId)) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }
  // Held in a local until the coroutine ends, so the turn covers the save as well as the change in
  // memory that follows it.
  const EditTurn turn = co_await awaitEditTurn(instanceId);
  // The instance may have gone, or be going, while this edit waited.
  if (!mayWriteInstanceFile(instanceId)) {
    logger.error("Instance not found: " + instanceId);
    throw ContainerError::instanceNotFound(instanceId);
  }

  // An instance with no compose document skips the save, and its change is made in memory only.
  if (const auto compose = instanceComposes.find(instanceId); compose != instanceComposes.end()) {
    // The edit is made on a copy: if the save throws, the document in memory still matches the one
    // on file.
    MergedCompose changed = compose->second;
    edit.mutate(changed);
    // This edited instance serves only to find the folder to save to; the one that is stored is
    // computed after the save.
    const std::string dataPath = edit.change(instances.at(instanceId)).dataPath;
    co_await instanceStore->save(changed.overrideForSerialization(), dataPath);
    // A removal that began during the save deletes the file after it and
    // drops the document and the instance: the edit ends here, unannounced.
    if (!mayWriteInstanceFile(instanceId)) {
      logger.error("Instance not found: " + instanceId);
      throw ContainerError::instanceNotFound(instanceId);
    }
    // Saved: now memory follows.
    if (const auto again = instanceComposes.find(instanceId); again != instanceComposes.end()) {
      again->second = std::move(changed);
    }
  }

  // The stored value as it is now, so changes made during the save stay.
  const AppInstance stored = instances.at(instanceId);
  AppInstance changed = edit.change(stored);
  if (edit.throughUpdate) {
    co_await updateInstanceStateBody(instanceId, changed, edit.eventType, edit.message);
  } else {
    instances.insert_or_assign(instanceId, changed);
    co_await broadcastStateUpdateBody(instanceId, edit.eventType, edit.message);
  }
  // `stored` is the instance before the edit, which lets a rename from a to b log "Renamed
  // instance a to b".
  logger.info(edit.successLine(stored));
  co_return changed;
}

asio::awaitable<AppInstance> ContainerService::setAutoStart(std::string instanceId, bool autoStart) {
  const std::string flag = autoStart ? "true" : "false";
  // `change` edits the instance in memory and `mutate` the document that is saved. Both must make
  // the same change, or memory and file would disagree.
  MetadataEdit edit{
      .change = [autoStart](AppInstance instance) {
        instance.autoStart = autoStart;
        return instance;
      },
      .mutate = [autoStart](MergedCompose& compose) { compose.setAutoStart(autoStart); },
      .throughUpdate = true,
      .eventType = "autostart_changed",
      .message = "AutoStart set to " + flag,
      .successLine = [flag](const AppInstance& stored) {
        return "Set autoStart=" + flag + " for instance: " + stored.name;
      }};
  // An asio awaitable does not start until it is awaited, so even the first lookup in
  // editInstanceMetadata happens on the strand.
  auto body = editInstanceMetadata(std::move(instanceId), std::move(edit));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<AppInstance> ContainerService::renameInstance(std::string instanceId, std::string newName) {
  MetadataEdit edit{
      // Only the name changes: notices and port conflicts stay.
      .change = [newName](AppInstance instance) {
        instance.name = newName;
        return instance;
      },
      .mutate = [newName](MergedCompose& compose) { compose.setInstanceName(newName); },
      .throughUpdate = true,
      .eventType = "instance_renamed",
      .message = "Renamed to " + newName,
      .successLine = [newName](const AppInstance& stored) {
        return "Renamed instance " + stored.name + " to " + newName;
      }};
  auto body = editInstanceMetadata(std::move(instanceId), std::move(edit));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<AppInstance> ContainerService::dismissNotice(std::string instanceId, std::string noticeId) {
  // With throughUpdate false, editInstanceMetadata puts the instance into the map itself and
  // broadcasts, without going through updateInstanceStateBody.
  MetadataEdit edit{
      .change = [noticeId](AppInstance instance) {
        // Dismissing the same notice twice leaves its id in once, though the second call still
        // saves and broadcasts.
        instance.dismissedNoticeIds.insert(noticeId);
        return instance;
      },
      .mutate = [noticeId](MergedCompose& compose) { compose.dismissNotice(noticeId); },
      .throughUpdate = false,
      .eventType = "notice_dismissed",
      .message = "Dismissed notice " + noticeId,
      .successLine = [noticeId](const AppInstance& stored) {
        return "Dismissed notice '" + noticeId + "' for instance: " + stored.name;
      }};
  auto body = editInstanceMetadata(std::move(instanceId), std::move(edit));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<AppInstance> ContainerService::restoreAllNotices(std::string instanceId) {
  MetadataEdit edit{
      .change = [](AppInstance instance) {
        instance.dismissedNoticeIds.clear();
        return instance;
      },
      .mutate = [](MergedCompose& compose) { compose.restoreAllNotices(); },
      .throughUpdate = false,
      .eventType = "notices_restored",
      .message = "Restored all notices",
      .successLine = [](const AppInstance& stored) { return "Restored all notices for instance: " + stored.name; }};
  auto body = editInstanceMetadata(std::move(instanceId), std::move(edit));
  co_return co_await onStrand(std::move(body));
}

asio::awaitable<std::shared_ptr<ContainerLog>> ContainerService::getContainerLog(std::string instanceId,
                                                                                 std::string containerName) {
  auto body = [](std::shared_ptr<ContainerService> self, std::string id,
                 std::string name) -> asio::awaitable<std::shared_ptr<ContainerLog>> {
    // An unknown instance and an unknown container both give a null pointer, which callers must
    // test. The shared pointer keeps a found log alive even if the map drops it later.
    const auto logs = self->containerLogs.find(id);
    if (logs == self->containerLogs.end()) co_return nullptr;
    const auto log = logs->second.find(name);
    co_return log == logs->second.end() ? nullptr : log->second;
  };
  auto work = body(shared_from_this(), std::move(instanceId), std::move(containerName));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<std::string> ContainerService::getLogs(std::string instanceId, std::string containerName,
                                                       std::int64_t tail) {
  // `containerName` is copied here, not moved, because the answer for a missing log still needs
  // it.
  const std::shared_ptr<ContainerLog> log = co_await getContainerLog(std::move(instanceId), containerName);
  if (!log) co_return "No logs available for container: " + containerName;
  const std::vector<std::string> lines = co_await log->read(tail);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes between lines, not after the last: a and b give "a\nb", and a log with no
    // lines gives an empty string.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  co_return text;
}

std::optional<AsyncStream<std::string>> ContainerService::subscribeToLogs(std::string instanceId,
                                                                          std::string containerName) {
  auto forward = [self = shared_from_this(), instanceId, containerName](AsyncStreamContinuation<std::string> out) {
    // `run` is gone once the coroutine it returns is under way, so everything is passed as
    // parameters, which live in the coroutine's frame; captures would dangle.
    auto run = [](std::shared_ptr<ContainerService> service, std::string id, std::string name,
                  AsyncStreamContinuation<std::string> out) -> asio::awaitable<void> {
      try {
        // A copy of the logs as they are when the task starts.
        auto copyLogs = [](std::shared_ptr<ContainerService> owner)
            -> asio::awaitable<std::map<std::string, std::map<std::string, std::shared_ptr<ContainerLog>>>> {
          co_return owner->containerLogs;
        };
        auto copy = copyLogs(service);
        // Only the copying needs the strand. The search and the long wait for lines work on the
        // copy, whose shared pointers keep the logs alive.
        const auto logs = co_await service->onStrand(std::move(copy));
        const auto instanceLogs = logs.find(id);
        if (instanceLogs != logs.end()) {
          if (const auto log = instanceLogs->second.find(name); log != instanceLogs->second.end()) {
            AsyncStream<std::string> lines = co_await log->second->subscribe();
            // pump takes an optional from the picker; this one always holds the line, so none is
            // filtered out.
            auto pick = [](std::string line) { return std::optional(std::move(line)); };
            co_await subscription_tasks::pump(lines, out, pick);
          }
        }
      } catch (...) {
        // Cancelled: the subscriber went away.
      }
      // Reached after a missing log, an ended pump and a caught exception alike, so the reader's
      // stream is closed in each case. For an unknown container it ends without a line.
      out.finish();
    };
    return run(self, instanceId, containerName, std::move(out));
  };
  return subscription_tasks::forwardedStream<std::string>(dependencies_.executor, ContainerLog::followerBound(),
                                                          "A follower of the log " + instanceId + "/" + containerName,
                                                          std::move(forward));
}

ImagePullContext ContainerService::imagePullContext() {
  // The pool pointer is dereferenced, so it must be set. The snapshot store is lent as a raw
  // pointer: the service has to outlive the context, which pullImage ensures by holding `self` in
  // its body.
  return ImagePullContext{.imageStore = imageStore,
                          .runtimePool = *dependencies_.runtimePool,
                          .snapshotStore = snapshotStore.get(),
                          .logger = logger};
}

asio::awaitable<ImageInfo> ContainerService::pullImage(std::string reference) {
  auto body = [](std::shared_ptr<ContainerService> self, std::string reference) -> asio::awaitable<ImageInfo> {
    // The qualifier is needed: inside this member function a plain pullImage would name the method
    // itself, not the free function.
    co_return co_await mirn::pullImage(std::move(reference), self->imagePullContext());
  };
  auto work = body(shared_from_this(), std::move(reference));
  co_return co_await onStrand(std::move(work));
}

asio::awaitable<bool> ContainerService::imageExists(std::string reference) {
  // No mirror rewrite: the store is asked for the reference as given.
  auto lookUp = [store = imageStore, reference] {
    try {
      store->get(reference);
      // Whatever get() throws counts as "does not exist", so a caller sees false for a failed
      // lookup as well as for an absent image.
      return true;
    } catch (...) {
      return false;
    }
  };
  const bool exists = co_await runBlocking(*dependencies_.runtimePool, std::move(lookUp));
  logger.debug((exists ? "Image exists: " : "Image does not exist: ") + reference);
  co_return exists;
}

}  // namespace mirn
