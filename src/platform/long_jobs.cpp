#include "platform/long_jobs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

namespace mirn {

LongJobs::LongJobs(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t index = 0; index < threads; ++index) threads_.emplace_back([this] { serve(); });
}

LongJobs::~LongJobs() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// A queued job with the stop callback that withdraws it. The callback goes
// with the entry, never while it runs on the same thread.
struct LongJobs::Queued {
  explicit Queued(Task queuedTask) : task(std::move(queuedTask)) {}

  Task task;
  std::optional<std::stop_callback<std::function<void()>>> withdrawal;
};

void LongJobs::enqueue(Task task, const std::stop_token& stop) {
  auto queued = std::make_shared<Queued>(std::move(task));
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(queued);
  }
  changed_.notify_one();
  // Outside the lock: a stop requested already runs the callback here.
  queued->withdrawal.emplace(stop, [this, entry = queued.get()] { withdraw(entry); });
}

void LongJobs::withdraw(const Queued* queued) {
  std::shared_ptr<Queued> entry;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(queue_.begin(), queue_.end(),
                                    [queued](const std::shared_ptr<Queued>& waiting) { return waiting.get() == queued; });
    if (found == queue_.end()) return;
    entry = std::move(*found);
    queue_.erase(found);
  }
  // The stop's own thread (often an actor's strand) never runs the job; the
  // new thread also lets go of the entry, and with it this callback, once
  // the callback has returned.
  std::thread([entry = std::move(entry)] { entry->task(); }).detach();
}

namespace {

// Long jobs give way to the threads that serve calls: on a machine whose
// cores are taken, an engine busy with unpacks still answers in time (the
// tool gives it three seconds to take a connection). A job's thread runs ten
// steps of niceness below the thread that made it, and the processes a job
// starts (mke2fs) inherit that. Lowering one's own priority is always allowed.
constexpr int kLongJobNicenessSteps = 10;
constexpr int kLowestPriority = 19;

void giveWayToCalls() {
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int niceness = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(niceness + kLongJobNicenessSteps, kLowestPriority));
}

}  // namespace

void LongJobs::serve() {
  giveWayToCalls();
  for (;;) {
    std::shared_ptr<Queued> entry;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run and released outside the lock: the entry's stop callback may be
    // waiting for it in a withdrawal.
    entry->task();
  }
}

LongJobs& longJobs() {
  static LongJobs* const jobs = new LongJobs(std::max(2u, std::thread::hardware_concurrency() / 2));
  return *jobs;
}

}  // namespace mirn
