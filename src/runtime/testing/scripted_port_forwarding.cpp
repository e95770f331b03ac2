/*
 * Plays port forwarders from scripts and logs what happens to them. `start` logs the attempt,
 * waits at the port's gate, then throws or adds the record to `listening`; closing the returned
 * handle moves that record to `closes`. The double and its handles share one state and its mutex,
 * so a handle may outlive the double.
 */
#include "runtime/testing/scripted_port_forwarding.h"

#include <algorithm>

namespace mirn::runtime::testing {

struct ScriptedPortForwarding::State {
  mutable std::mutex mutex;
  std::map<std::uint16_t, std::unique_ptr<PortScript>> scripts;
  std::vector<ForwarderRecord> starts;
  std::vector<ForwarderRecord> closes;
  std::vector<ForwarderRecord> listening;
};

namespace {

class ScriptedHandle final : public ForwarderHandle {
 public:
  ScriptedHandle(std::shared_ptr<ScriptedPortForwarding::State> state, ForwarderRecord record)
      : state_(std::move(state)), record_(std::move(record)) {}
  ~ScriptedHandle() override { close(); }

  void close() override {
    const std::lock_guard lock(state_->mutex);
    // The destructor closes again after an explicit `close`; without this check the close would be
    // logged twice and `erase` could get the end iterator.
    if (closed_) return;
    closed_ = true;
    state_->closes.push_back(record_);
    auto& listening = state_->listening;
    listening.erase(std::find(listening.begin(), listening.end(), record_));
  }

  std::uint16_t port() const override { return record_.bindEndpoint.port; }

 private:
  std::shared_ptr<ScriptedPortForwarding::State> state_;
  ForwarderRecord record_;
  bool closed_ = false;  // guarded by the state's mutex
};

}  // namespace

ScriptedPortForwarding::ScriptedPortForwarding() : state_(std::make_shared<State>()) {}

PortScript& ScriptedPortForwarding::port(std::uint16_t hostPort) {
  const std::lock_guard lock(state_->mutex);
  auto& script = state_->scripts[hostPort];
  if (!script) script = std::make_unique<PortScript>();
  // Used after the lock is released: entries are never erased, so the reference lasts as long as
  // the state.
  return *script;
}

std::unique_ptr<ForwarderHandle> ScriptedPortForwarding::start(ForwardedProtocol protocol,
                                                               const ForwarderEndpoint& bindEndpoint,
                                                               const ForwarderEndpoint& targetEndpoint) {
  const ForwarderRecord record{protocol, bindEndpoint, targetEndpoint};
  // Fetched before locking, since `port` takes the same non-recursive mutex.
  PortScript& script = port(bindEndpoint.port);
  {
    const std::lock_guard lock(state_->mutex);
    state_->starts.push_back(record);
  }
  // Waits without the state's mutex, so other starts, closes and the accessors go on meanwhile.
  // `failure` is read only afterwards, so a test can set it while the start is parked.
  script.gate.pass();
  const std::lock_guard lock(state_->mutex);
  if (script.failure) throw ForwarderError(*script.failure);
  state_->listening.push_back(record);
  return std::make_unique<ScriptedHandle>(state_, record);
}

std::vector<ForwarderRecord> ScriptedPortForwarding::starts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->starts;
}

std::vector<ForwarderRecord> ScriptedPortForwarding::closes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closes;
}

std::vector<ForwarderRecord> ScriptedPortForwarding::listening() const {
  const std::lock_guard lock(state_->mutex);
  return state_->listening;
}

}  // namespace mirn::runtime::testing
