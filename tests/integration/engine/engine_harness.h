// The real engine program for end-to-end tests: an install-shaped prefix
// (the programs in bin/, the fixture catalog and any other catalog folders
// given in share/mirn/), private HOME,
// XDG folders and a short TMPDIR for this process and every program it
// starts, and a data root. The engine runs in the test binary's own network
// namespace (container_test_main made it), as a child of the test, so its
// exit status can be read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logic/control/control_client.h"

namespace mirn::testing {

struct ProgramRun {
  int status = -1;  // the exit status, -1 when killed
  std::string out;
  std::string err;
};

class EngineHarness {
 public:
  // `catalogs`: folders of templates bundled beside the fixture catalog's.
  explicit EngineHarness(const std::vector<std::filesystem::path>& catalogs = {});
  // Ends an engine that still runs (Shutdown with its containers stopped,
  // else SIGKILL) and removes everything it made.
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  std::filesystem::path program(const std::string& name) const { return prefix_ / "bin" / name; }
  const std::filesystem::path& dataRoot() const { return dataRoot_; }
  const std::filesystem::path& temporaryFolder() const { return temporaryFolder_; }
  std::filesystem::path controlSocket() const { return root_ / "control" / "c.sock"; }
  std::filesystem::path engineLog() const { return root_ / "engine.log"; }
  std::filesystem::path stateFolder() const { return root_ / "state"; }

  // Starts mirn-engine on the control socket and waits until it answers.
  void startEngine();
  pid_t enginePid() const { return *engine_; }
  control::ControlClient control() const;
  // configure with the data root, then ping; the socket path or the error.
  control::PingReply configureAndPing() const;

  // Waits for the engine to end and answers its exit status (-1 for a signal).
  int waitForEngine();

  // Runs a program of the prefix to its end with `arguments`; one still
  // running after `limit` is killed (status -1).
  ProgramRun run(const std::string& name, const std::vector<std::string>& arguments,
                 std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Runs `script` in sh with the prefix's bin/ first on PATH.
  ProgramRun shell(const std::string& script) const;

  // The containers the OCI runtime lists for the data root.
  std::vector<std::string> ociContainers() const;

 private:
  ProgramRun runCommand(const std::vector<std::string>& command,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::filesystem::path root_;
  std::filesystem::path prefix_;
  std::filesystem::path dataRoot_;
  std::filesystem::path temporaryFolder_;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
  std::optional<pid_t> engine_;
};

}  // namespace mirn::testing
