// An engine that a launcher started ends with that launcher until it holds
// its data root. One that no launcher configures would serve the control
// socket with no root, out of every shutdown's sight (a shutdown finds an
// engine by its root's lock, and a launch by its launcher), and the next
// launch would take it for its own, whatever program file it runs.
//
// The launcher sets the parent-death signal (SIGKILL) in its child before
// any program runs there, so a wrapper that execs the engine ends with it
// too. The kernel keeps that signal on the thread that was started alone
// (threads made later have none), and only that thread could clear it once
// the engine holds its root: the tie takes over from it at the start and
// follows the launcher by a pidfd instead.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

namespace mirn {

class LauncherTie {
 public:
  // Ends the process with the reason given; never returns.
  using End = std::function<void(const std::string& reason)>;

  // When a launcher set the parent-death signal of this process, follows
  // that launcher (the parent) and clears the signal: from then on the
  // launcher's end ends the process through `end` while the tie holds. None
  // when no launcher asked for it (a service manager or a test started the
  // engine). Runs on the thread that was started, before the data root is
  // read, with the signal mask every thread is to have. Ends the process
  // through `end` when the launcher cannot be followed.
  static std::shared_ptr<LauncherTie> takeOver(End end);

  // The engine holds its data root: it outlives its launcher from now on.
  // Ends the process through `end` when the launcher has ended already.
  void release();

  LauncherTie(pid_t launcher, UniqueFd process, End end);

 private:
  // The launcher ended: the process ends unless released.
  void launcherEnded();
  std::string endedText() const;

  const pid_t launcher_;
  const UniqueFd process_;
  const End end_;
  std::mutex mutex_;
  bool released_ = false;
};

}  // namespace mirn
