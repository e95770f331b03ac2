#include "platform/long_jobs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirn {
namespace {

using namespace std::chrono_literals;

// Jobs that each hold their thread until the test lets them all go, and
// count how many are running at once.
class HeldJobs {
 public:
  auto job(int value) {
    return [this, value](std::stop_token stop) {
      {
        std::unique_lock lock(mutex_);
        ++running_;
        mostAtOnce_ = std::max(mostAtOnce_, running_);
        changed_.notify_all();
        changed_.wait(lock, stop, [this] { return released_; });
        --running_;
      }
      changed_.notify_all();
      if (stop.stop_requested()) throw std::runtime_error("stopped while running");
      return value;
    };
  }
  void waitUntilRunning(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  int mostAtOnce() {
    const std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int running_ = 0;
  int mostAtOnce_ = 0;
  bool released_ = false;
};

class LongJobsTest : public ::testing::Test {
 protected:
  LongJobsTest() : thread_([this] { context_.run(); }) {}
  ~LongJobsTest() override {
    work_.reset();
    thread_.join();
  }

  template <class Work>
  auto spawn(LongJobs& jobs, Work work, std::stop_token stop = {}) {
    return asio::co_spawn(context_, jobs.run(std::move(work), std::move(stop)), asio::use_future);
  }

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
};

TEST_F(LongJobsTest, RunsAtMostItsThreadsAtOnceAndQueuesTheRestInOrder) {
  HeldJobs held;
  LongJobs jobs(2);
  std::vector<std::future<int>> results;
  for (int value = 0; value < 5; ++value) results.push_back(spawn(jobs, held.job(value)));
  held.waitUntilRunning(2);
  EXPECT_EQ(results[2].wait_for(100ms), std::future_status::timeout);
  held.release();
  for (int value = 0; value < 5; ++value) EXPECT_EQ(results[value].get(), value);
  EXPECT_EQ(held.mostAtOnce(), 2);
}

// A long job gives way to the threads that serve calls, and so do the
// processes it starts (as mke2fs is).
TEST_F(LongJobsTest, AJobAndTheProcessesItStartsRunBelowTheCallersPriority) {
  LongJobs jobs(1);
  const int caller = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  struct Niceness {
    int job;
    int child;
  };
  // An exit status holds no negative number: the child reports its
  // niceness (-20 to 19) raised by 20.
  constexpr int kNicenessOffset = 20;
  const Niceness found = spawn(jobs, [](std::stop_token) {
                           const pid_t child = ::fork();
                           if (child == 0) ::_exit(::getpriority(PRIO_PROCESS, 0) + kNicenessOffset);
                           int status = 0;
                           ::waitpid(child, &status, 0);
                           return Niceness{::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())),
                                           WIFEXITED(status) ? WEXITSTATUS(status) - kNicenessOffset : -100};
                         }).get();
  EXPECT_EQ(found.job, std::min(caller + 10, 19));
  EXPECT_EQ(found.child, found.job);
}

// A stop while the job waits in the queue ends its wait at once, and its
// work never runs; a stop while it runs reaches the work's token.
TEST_F(LongJobsTest, AStopEndsAQueuedJobAtOnceAndReachesARunningOne) {
  HeldJobs held;
  LongJobs jobs(1);
  std::stop_source runningStop;
  std::stop_source queuedStop;
  auto running = spawn(jobs, held.job(1), runningStop.get_token());
  held.waitUntilRunning(1);
  bool queuedRan = false;
  auto queued = spawn(jobs, [&queuedRan](std::stop_token) { return queuedRan = true; }, queuedStop.get_token());
  EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout);

  queuedStop.request_stop();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(queued.get(), LongJobStopped);

  runningStop.request_stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(running.get(), std::runtime_error);
  // The thread is free again: a later job runs.
  EXPECT_EQ(spawn(jobs, [](std::stop_token) { return 7; }).get(), 7);
  EXPECT_FALSE(queuedRan);
}

TEST_F(LongJobsTest, AJobStoppedBeforeItIsQueuedNeverRuns) {
  LongJobs jobs(1);
  std::stop_source stop;
  stop.request_stop();
  bool ran = false;
  auto result = spawn(jobs, [&ran](std::stop_token) { return ran = true; }, stop.get_token());
  EXPECT_THROW(result.get(), LongJobStopped);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirn
