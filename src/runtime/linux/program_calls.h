// The short programs the engine calls (the OCI runtime, ip): each call ends
// within one deadline, and all that are pending end at once when the engine
// shuts down, so no hung program holds an operation, a thread or the
// engine's end, and none outlives the engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/linux/command_runner.h"

namespace mirn::runtime {

// How long one call may take before it is killed and fails: the work of
// each takes well under a second, so one that takes this long hangs.
inline constexpr std::chrono::milliseconds kDefaultRuntimeCallDeadline{30000};

// The stop of one call: requested by its caller's stop, or by the end of
// every call pending when it was made (ProgramCalls::endPendingCalls).
class RuntimeCallStop {
 public:
  RuntimeCallStop(std::stop_token caller, std::stop_token pending);
  RuntimeCallStop(const RuntimeCallStop&) = delete;
  RuntimeCallStop& operator=(const RuntimeCallStop&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Whether the end of the pending calls requested it.
  bool endedAsPending() const { return pending_.stop_requested(); }

 private:
  std::stop_source stop_;
  std::stop_token pending_;
  std::stop_callback<std::function<void()>> byCaller_;
  std::stop_callback<std::function<void()>> byPendingEnd_;
};

// Shared by its copies: the engine's runtime, its network and every
// container hold one, and ending the pending calls through any ends them
// all.
class ProgramCalls {
 public:
  explicit ProgramCalls(std::chrono::milliseconds deadline = kDefaultRuntimeCallDeadline);

  std::chrono::milliseconds deadline() const { return deadline_; }
  // "crun delete did not end within 30 s and was killed", for the call
  // "crun delete".
  std::string overrunText(const std::string& call) const;
  // "ip netns del was ended: the engine is shutting down".
  std::string pendingEndText(const std::string& call) const;

  // Kills every call made before now and not ended yet: each fails saying
  // so (pendingEndText). Calls made afterwards run as usual, so the
  // Shutdown's own stops and clean-up work.
  void endPendingCalls() const;
  // As endPendingCalls, and every call made afterwards is killed as soon as
  // it is made: for the engine's end, after which nothing it started runs.
  void endEveryCall() const;
  // The stop of a call made now: `caller`'s stop or the end of the pending
  // calls.
  RuntimeCallStop callStop(std::stop_token caller = {}) const;

  // Runs `argv` (argv[0] an absolute path) as `call` ("ip netns add"),
  // within the deadline and until `stop` or the end of the pending calls.
  // One killed at its deadline reads `timedOut`, its `err` the overrunText;
  // one ended as pending has the pendingEndText as its `err`. `unfinished`,
  // when given, tells whether it was either.
  CommandResult run(const std::string& call, const std::vector<std::string>& argv, std::stop_token stop = {},
                    bool* unfinished = nullptr) const;
  // As run, but a call that did not succeed throws RuntimeError (internal):
  // one killed at its deadline or ended as pending with that text alone,
  // any other as runCommandChecked says it.
  CommandResult runChecked(const std::string& call, const std::vector<std::string>& argv,
                           std::stop_token stop = {}) const;

 private:
  // Requested by endPendingCalls, which then puts a new one in its place
  // (but for the engine's end).
  struct Pending {
    std::mutex mutex;
    std::stop_source stop;
    bool ended = false;
  };

  std::chrono::milliseconds deadline_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace mirn::runtime
