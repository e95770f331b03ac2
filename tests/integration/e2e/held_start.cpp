/*
 * Pings on a second thread, so that the constructor can wait for the open that holds the start.
 */
#include "e2e/held_start.h"

#include <chrono>
#include <exception>

namespace mirn::testing {

HeldStart::HeldStart(EngineHarness& harness, const std::filesystem::path& watched) {
  harness.startEngine();
  hook_.emplace(watched, [] {}, FolderOpenHook::Opener::held);
  if (!hook_->active()) return;
  ping_ = std::async(std::launch::async, [&harness] { return harness.configureAndPing(); });
  held_ = hook_->waitForOpen(std::chrono::seconds(60));
}

HeldStart::~HeldStart() { release(); }

std::optional<control::PingReply> HeldStart::release() {
  // Before get(), which would otherwise wait on the held start.
  hook_->release();
  // Empty when the hook was inactive or an earlier release() took the reply.
  if (!ping_.valid()) return std::nullopt;
  try {
    return ping_.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mirn::testing
