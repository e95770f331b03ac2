// Headroom for the process's descriptors. A server whose clients each hold
// descriptors (a forwarded connection, a control-socket client) draws them
// from a budget that is a share of the process's open-file limit, so a flood
// of clients on one server leaves descriptors for everything else the
// process does (its API listener above all). A client beyond the budget is
// turned away at once; the first refusal of a burst is logged, and the first
// admission after it says how many were refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/logger.h"

namespace mirn {

// The soft limit on open descriptors (RLIMIT_NOFILE).
std::size_t openDescriptorLimit();

// Raises the soft limit on open descriptors to the hard limit and answers the
// soft limit in force afterwards. A failure leaves the limit as it was.
std::size_t raiseOpenDescriptorLimit();

class DescriptorBudget {
 public:
  // Descriptors drawn from a budget, given back when it goes. An empty claim
  // (false) was refused.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    explicit operator bool() const { return count_ != 0; }

   private:
    friend class DescriptorBudget;
    struct Shared;
    Claim(std::shared_ptr<Shared> shared, std::size_t count) : shared_(std::move(shared)), count_(count) {}
    void release();

    std::shared_ptr<Shared> shared_;
    std::size_t count_ = 0;
  };

  // `what` names the clients in the log lines ("connections to port 8080").
  DescriptorBudget(std::size_t capacity, std::string what, Logger logger);
  // A budget of `share` of the open-descriptor limit, at least `minimum`.
  static std::shared_ptr<DescriptorBudget> shareOfLimit(double share, std::size_t minimum, std::string what,
                                                        Logger logger);
  // The budget of one local socket server (control or descriptor passing),
  // whose clients hold one descriptor each while connected: a sixteenth of
  // the limit, at least 16.
  static std::shared_ptr<DescriptorBudget> forLocalClients(std::string what, Logger logger) {
    return shareOfLimit(1.0 / 16, 16, std::move(what), std::move(logger));
  }

  // Takes `count` descriptors, or answers an empty claim when fewer are left.
  // Thread-safe; claims may outlive the budget.
  Claim claim(std::size_t count);

  std::size_t capacity() const;
  std::size_t inUse() const;

 private:
  std::shared_ptr<Claim::Shared> shared_;
};

}  // namespace mirn
