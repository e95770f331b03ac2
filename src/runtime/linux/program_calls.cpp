/*
 * A call ends through one of three ways: its caller's stop, the stop source shared by all copies
 * of a ProgramCalls, or the deadline given to runCommand. callStop merges the first two into one
 * token, run waits on it and afterwards picks the error text that fits, and runChecked turns
 * failures into exceptions. The mutex guards the shared source and its ended flag only while they
 * are read or swapped.
 */
#include "runtime/linux/program_calls.h"

#include <utility>

#include "runtime/errors.h"

namespace mirn::runtime {

// A token already stopped runs its callback inside this constructor, so stop_ has to be declared
// before both callbacks. They capture `this`, which is why the object can't be copied.
RuntimeCallStop::RuntimeCallStop(std::stop_token caller, std::stop_token pending)
    : pending_(pending),
      byCaller_(std::move(caller), [this] { stop_.request_stop(); }),
      byPendingEnd_(std::move(pending), [this] { stop_.request_stop(); }) {}

ProgramCalls::ProgramCalls(std::chrono::milliseconds deadline) : deadline_(deadline) {}

std::string ProgramCalls::overrunText(const std::string& call) const {
  const auto milliseconds = deadline_.count();
  // 30000 reads "30 s", while 1500 is no whole number of seconds and reads "1500 ms".
  const std::string limit = milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                                      : std::to_string(milliseconds) + " ms";
  return call + " did not end within " + limit + " and was killed";
}

std::string ProgramCalls::pendingEndText(const std::string& call) const {
  return call + " was ended: the engine is shutting down";
}

void ProgramCalls::endPendingCalls() const {
  std::stop_source ended;
  {
    const std::lock_guard lock(pending_->mutex);
    // After endEveryCall the stopped source must stay in place; a fresh one would let later calls
    // run again.
    if (pending_->ended) return;
    ended = std::exchange(pending_->stop, std::stop_source());
  }
  // Outside the lock: the calls' stop callbacks kill their program now.
  ended.request_stop();
}

void ProgramCalls::endEveryCall() const {
  std::stop_source ended;
  {
    const std::lock_guard lock(pending_->mutex);
    pending_->ended = true;
    // A copy shares its stop state, so pending_->stop is stopped too and later calls get a token
    // that already is.
    ended = pending_->stop;
  }
  ended.request_stop();
}

RuntimeCallStop ProgramCalls::callStop(std::stop_token caller) const {
  std::stop_token pending;
  {
    const std::lock_guard lock(pending_->mutex);
    pending = pending_->stop.get_token();
  }
  return RuntimeCallStop(std::move(caller), std::move(pending));
}

CommandResult ProgramCalls::run(const std::string& call, const std::vector<std::string>& argv, std::stop_token stop,
                                bool* unfinished) const {
  const RuntimeCallStop callEnd = callStop(std::move(stop));
  CommandResult result = runCommand(argv, callEnd.token(), deadline_);
  // A program that succeeded just as the engine shut down keeps its result.
  const bool endedAsPending = !result.succeeded() && callEnd.endedAsPending();
  // What it wrote before is not why it failed.
  if (result.timedOut) result.err = overrunText(call);
  // Comes second, so the shutdown text wins when the deadline passed as well.
  if (endedAsPending) result.err = pendingEndText(call);
  if (unfinished) *unfinished = result.timedOut || endedAsPending;
  return result;
}

CommandResult ProgramCalls::runChecked(const std::string& call, const std::vector<std::string>& argv,
                                       std::stop_token stop) const {
  bool unfinished = false;
  CommandResult result = run(call, argv, std::move(stop), &unfinished);
  if (unfinished) throw RuntimeError(RuntimeErrorCode::internal, result.err);
  return checkedResult(argv, std::move(result));
}

}  // namespace mirn::runtime
