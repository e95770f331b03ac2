// An engine held at a step of its start: started, pinged, and kept where it
// first opens a given file or folder (a permission event), for the tests of
// what ends a start in progress.
#pragma once

#include <filesystem>
#include <future>
#include <optional>

#include "engine/engine_harness.h"
#include "folder_open_hook.h"

namespace mirn::testing {

class HeldStart {
 public:
  // Starts the harness's engine and its start, and waits until the start
  // opens `watched`; active() is false where opens cannot be watched.
  HeldStart(EngineHarness& harness, const std::filesystem::path& watched);
  // Lets the start go on and waits for its ping, whatever it answers.
  ~HeldStart();
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;

  bool active() const { return hook_->active(); }
  // Whether the start reached `watched` and is held there.
  bool held() const { return held_; }
  // Lets the start go on and answers what its ping got; none when the ping
  // failed (the engine's end cut it).
  std::optional<control::PingReply> release();

 private:
  // Set once the engine runs: its own start-up opens nothing it watches.
  std::optional<FolderOpenHook> hook_;
  std::future<control::PingReply> ping_;
  bool held_ = false;
};

}  // namespace mirn::testing
