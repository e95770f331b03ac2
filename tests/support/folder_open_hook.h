// Acts at the moment a folder is first opened for reading (listed), before
// the open returns: a fanotify permission event holds the opener until the
// action is done, and, when asked, until the test lets it go. A test can so
// change a tree at an exact point of a walk, or hold a program at an exact
// step, without a sleep. Needs CAP_SYS_ADMIN; active() says whether it is set.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace mirn::testing {

class FolderOpenHook {
 public:
  // What becomes of the first opener once the action is done.
  enum class Opener { goesOn, held };

  FolderOpenHook(const std::filesystem::path& folder, std::function<void()> action, Opener opener = Opener::goesOn)
      : events_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        hold_(opener == Opener::held) {
    if (events_ < 0 || stop_ < 0 ||
        ::fanotify_mark(events_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0) {
      return;
    }
    watcher_ = std::thread([this, action = std::move(action)] { watch(action); });
  }
  FolderOpenHook(const FolderOpenHook&) = delete;
  FolderOpenHook& operator=(const FolderOpenHook&) = delete;
  ~FolderOpenHook() {
    if (watcher_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof(one));
      watcher_.join();
    }
    release();
    if (events_ >= 0) ::close(events_);
    if (stop_ >= 0) ::close(stop_);
  }

  bool active() const { return watcher_.joinable(); }

  // Whether the folder was opened within `limit` (and the action done).
  bool waitForOpen(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return acted_; });
  }

  // Lets a held opener go on (one that has ended meanwhile is no matter).
  void release() { answerHeld(FAN_ALLOW); }
  // Fails a held opener's open with EPERM.
  void refuse() { answerHeld(FAN_DENY); }

 private:
  void answerHeld(std::uint32_t answer) {
    const std::lock_guard lock(mutex_);
    if (held_ < 0) return;
    respond(held_, answer);
    held_ = -1;
  }

  void allow(int opened) const { respond(opened, FAN_ALLOW); }

  void respond(int opened, std::uint32_t answer) const {
    const fanotify_response response{opened, answer};
    [[maybe_unused]] const auto written = ::write(events_, &response, sizeof(response));
    ::close(opened);
  }

  void watch(const std::function<void()>& action) {
    for (;;) {
      pollfd ready[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t length = ::read(events_, buffer, sizeof(buffer));
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
           event = FAN_EVENT_NEXT(event, length)) {
        std::unique_lock lock(mutex_);
        if (acted_) {
          allow(event->fd);
          continue;
        }
        lock.unlock();
        action();
        lock.lock();
        acted_ = true;
        if (hold_) {
          held_ = event->fd;
        } else {
          allow(event->fd);
        }
        opened_.notify_all();
      }
    }
  }

  int events_;
  int stop_;
  const bool hold_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool acted_ = false;
  int held_ = -1;
  std::thread watcher_;
};

}  // namespace mirn::testing
