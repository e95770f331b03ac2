// Work whose time grows with an image or a user's data (a layer's apply,
// mke2fs, a root filesystem's copy) runs as a long job: on threads of its
// own, never on the worker pool, whose strands admit and serve every call.
// However many long jobs run or wait, calls are admitted and answered. At
// most `threads()` jobs run at once; the others wait in arrival order, and a
// job whose stop is requested while it waits leaves the queue at once.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/worker_pool.h"

namespace mirn {

// What the awaiter of a long job gets when its stop came before the job
// began: the job never ran.
class LongJobStopped : public std::runtime_error {
 public:
  LongJobStopped() : std::runtime_error("The job was stopped before it began") {}
};

class LongJobs {
 public:
  // Starts `threads` threads, which wait for jobs.
  explicit LongJobs(std::size_t threads);
  // Lets the jobs queued run to their end, then joins the threads.
  ~LongJobs();
  LongJobs(const LongJobs&) = delete;
  LongJobs& operator=(const LongJobs&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // Runs `work(stop)` once a thread is free and resumes the awaiting
  // coroutine on its own executor with the result, or with the exception
  // `work` threw. A stop requested while the job waits takes it out of the
  // queue, and the awaiter resumes at once with LongJobStopped; one
  // requested while it runs reaches `work` through its token.
  template <class Work, class Result = std::invoke_result_t<Work&, std::stop_token>>
  asio::awaitable<Result> run(Work work, std::stop_token stop) {
    auto enqueueTask = [this, stop](auto task) {
      // std::function copies what it holds; the task moves only.
      enqueue([shared = std::make_shared<decltype(task)>(std::move(task))] { (*shared)(); }, stop);
    };
    auto job = [work = std::move(work), stop]() mutable -> Result {
      if (stop.stop_requested()) throw LongJobStopped();
      return work(stop);
    };
    return runLaunched(std::move(enqueueTask), std::move(job));
  }

 private:
  using Task = std::function<void()>;
  struct Queued;

  // Queues `task` until a thread is free; a stop requested through `stop`
  // before then (or already) withdraws it.
  void enqueue(Task task, const std::stop_token& stop);
  // Takes `queued` out of the queue if it still waits there and ends it at
  // once, on a thread of its own: its job sees the stop, and its awaiter
  // learns it was stopped.
  void withdraw(const Queued* queued);
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Queued>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide long jobs: half as many threads as the machine has cores,
// and at least two. Created on first use and never destroyed, as the process
// ends with jobs that may still run.
LongJobs& longJobs();

template <class Work>
auto runLongJob(Work work, std::stop_token stop) {
  return longJobs().run(std::move(work), std::move(stop));
}

}  // namespace mirn
