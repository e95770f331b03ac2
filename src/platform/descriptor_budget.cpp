/*
 * Counts descriptors against a fixed capacity and hands them out as move-only claims that return
 * their count on destruction. The budget and its claims share one counter block through a
 * shared_ptr, so the block lives until the last of them goes. Its mutex guards the counters; the
 * other fields are const.
 */
#include "platform/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace mirn {

std::size_t openDescriptorLimit() {
  rlimit limit{};
  // SIZE_MAX stands for "no bound known", both when the limit is infinite and when the query
  // fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raiseOpenDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return openDescriptorLimit();
}

struct DescriptorBudget::Claim::Shared {
  Shared(std::size_t capacity, std::string what, Logger logger)
      : capacity(capacity), what(std::move(what)), logger(std::move(logger)) {}

  const std::size_t capacity;
  const std::string what;
  const Logger logger;
  std::mutex mutex;
  std::size_t inUse = 0;
  // Refusals since the last admission.
  std::size_t refused = 0;
};

// Zeroing the source's count leaves it nothing to give back, so the descriptors are returned once
// only.
DescriptorBudget::Claim::Claim(Claim&& other) noexcept
    : shared_(std::move(other.shared_)), count_(std::exchange(other.count_, 0)) {}

DescriptorBudget::Claim& DescriptorBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The old descriptors go back first, while `shared_` still points to the budget they came
    // from.
    release();
    shared_ = std::move(other.shared_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

DescriptorBudget::Claim::~Claim() { release(); }

void DescriptorBudget::Claim::release() {
  // Makes a second call harmless, as well as one on an empty or moved-from claim.
  if (count_ == 0 || !shared_) return;
  const std::lock_guard lock(shared_->mutex);
  shared_->inUse -= count_;
  count_ = 0;
}

DescriptorBudget::DescriptorBudget(std::size_t capacity, std::string what, Logger logger)
    : shared_(std::make_shared<Claim::Shared>(capacity, std::move(what), std::move(logger))) {}

std::shared_ptr<DescriptorBudget> DescriptorBudget::shareOfLimit(double share, std::size_t minimum, std::string what,
                                                                 Logger logger) {
  const std::size_t limit = openDescriptorLimit();
  // For a sixteenth with a minimum of 16, a limit of 1024 gives 64, while 128 gives 8 and is
  // lifted to 16. An unbounded limit skips the arithmetic.
  const std::size_t capacity =
      limit == SIZE_MAX ? SIZE_MAX : std::max(minimum, static_cast<std::size_t>(static_cast<double>(limit) * share));
  return std::make_shared<DescriptorBudget>(capacity, std::move(what), std::move(logger));
}

DescriptorBudget::Claim DescriptorBudget::claim(std::size_t count) {
  Claim::Shared& shared = *shared_;
  std::size_t refusedBefore = 0;
  {
    const std::lock_guard lock(shared.mutex);
    // `inUse` never exceeds `capacity`, so the subtraction can't wrap, whereas `inUse + count`
    // could when the capacity is SIZE_MAX.
    if (shared.capacity - shared.inUse < count) {
      // Logged once per burst: the first refusal after an admission.
      if (shared.refused++ == 0) {
        shared.logger.error("Refusing " + shared.what + ": " + std::to_string(shared.inUse) + " of " +
                            std::to_string(shared.capacity) + " descriptors in use");
      }
      return {};
    }
    shared.inUse += count;
    // Reads and resets the refusals under the lock, so only one admission reports a burst; the
    // line itself is logged after unlocking.
    refusedBefore = std::exchange(shared.refused, 0);
  }
  if (refusedBefore > 0) {
    shared.logger.info("Accepting " + shared.what + " again after refusing " + std::to_string(refusedBefore));
  }
  return Claim(shared_, count);
}

std::size_t DescriptorBudget::capacity() const { return shared_->capacity; }

std::size_t DescriptorBudget::inUse() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->inUse;
}

}  // namespace mirn
