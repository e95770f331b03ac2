/*
 * Simulates a container runtime in memory: handles replay scripted results and record what was
 * asked of them, and no real process or network is made. `FakeRuntime`, its managers, containers
 * and processes all share one `State` under one mutex. Control runs from `createManager` through
 * `createContainer` and `exec` to the process handle, each step consulting the script stored under
 * its id. Gates, `configure` callbacks, writers and end watches are used with the mutex released,
 * because they may block or call back into the runtime.
 */
#include "runtime/testing/fake_runtime.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <type_traits>
#include <vector>

#include "runtime/errors.h"

namespace mirn::runtime::testing {

// The end of one process as `wait` sees it, kept apart from the record of what callers did to the
// process.
struct ProcessLife {
  bool exited = false;
  std::int32_t exitCode = 0;
};

// The init of one container the double made: its end and who watches it.
struct ContainerLife {
  // Empty while the init runs; set once and never changed afterwards.
  std::optional<InitEnd> end;
  // Cleared when the end is recorded, so a watch is called at most once.
  InitEnded watch;
};

struct FakeRuntime::State {
  // Not recursive. `container`, `process` and `record` expect it to be held, while `end`,
  // `endContainer`, `lifeOf` and `logged` lock it themselves and would deadlock if called with it
  // held.
  std::mutex mutex;
  // Shared by all processes, so a wake-up may concern another process and each waiter checks its
  // own entry in `lives`.
  std::condition_variable processEnded;
  // Scripts are never erased, so a reference or pointer to one stays valid after the mutex is
  // released and after its container is deleted.
  std::map<std::string, std::unique_ptr<ContainerScript>> containerScripts;
  std::map<std::string, std::unique_ptr<ProcessScript>> processScripts;
  std::map<std::string, ContainerRecord> containers;
  std::map<std::string, ProcessRecord> processes;
  // Ids in the order they were created; the `processes` map would give them sorted by id.
  std::vector<std::string> processOrder;
  std::map<std::string, ProcessLife> lives;
  // By container id, the life of the container made last under it.
  std::map<std::string, std::shared_ptr<ContainerLife>> containerLives;
  std::vector<std::string> deleted;
  std::vector<ContainerCall> calls;
  int networks = 0;
  int managers = 0;
  int deleteAllCalls = 0;

  // Callers hold `mutex`.
  ContainerScript& container(const std::string& id) {
    // The first lookup creates a default script. A test can therefore script an id before the
    // container exists, and an id nobody scripted simply succeeds with defaults.
    auto& script = containerScripts[id];
    if (!script) script = std::make_unique<ContainerScript>();
    return *script;
  }
  ProcessScript& process(const std::string& id) {
    auto& script = processScripts[id];
    if (!script) script = std::make_unique<ProcessScript>();
    return *script;
  }
  // Records the exit of process `id` unless it has ended already.
  void end(const std::string& id, std::int32_t code) {
    {
      const std::lock_guard lock(mutex);
      auto& life = lives[id];
      // The first end wins: a process that exited with 0 keeps that code when it is killed
      // afterwards.
      if (life.exited) return;
      life = ProcessLife{true, code};
    }
    processEnded.notify_all();
  }
  // Ends `life` unless it has ended, then calls its watch. Callers do not
  // hold `mutex`.
  void endContainer(const std::shared_ptr<ContainerLife>& life, const InitEnd& end) {
    InitEnded watch;
    {
      const std::lock_guard lock(mutex);
      if (!life || life->end) return;
      life->end = end;
      // The watch is taken out under the lock but called after it, since it may call back into
      // this runtime and would otherwise deadlock. The member is then reset explicitly because a
      // moved-from function object need not be empty.
      watch = std::move(life->watch);
      life->watch = nullptr;
    }
    if (watch) watch(end);
  }
  // Returns shared ownership, so the life stays usable even if a new container replaces it in the
  // map. Null for an id that never had a container.
  std::shared_ptr<ContainerLife> lifeOf(const std::string& id) {
    const std::lock_guard lock(mutex);
    const auto found = containerLives.find(id);
    return found == containerLives.end() ? nullptr : found->second;
  }
  // The reference is good only while the mutex is held, because `deleteContainer` erases the
  // entry.
  ContainerRecord& record(const std::string& id) {
    const auto found = containers.find(id);
    if (found == containers.end()) throw RuntimeError(RuntimeErrorCode::notFound, "Container not found: " + id);
    return found->second;
  }

  // Runs `body` and then logs the call, failed or not. Callers do not hold
  // `mutex`; `body` takes it as it needs.
  template <class Body>
  decltype(auto) logged(ContainerCallKind kind, const std::string& id, Body&& body) {
    // Logging from the destructor covers both ways out of `body`: when it throws, the entry is
    // still added, with `succeeded` left false. The entry appears only when the call ends, so a
    // call held at a gate is not in the log yet.
    struct Entry {
      State& state;
      ContainerCall call;
      ~Entry() {
        const std::lock_guard lock(state.mutex);
        state.calls.push_back(call);
      }
    } entry{*this, ContainerCall{kind, id, false}};
    // A void result cannot be stored in a variable, so that case needs its own branch to set
    // `succeeded` after the body.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      entry.call.succeeded = true;
    } else {
      decltype(auto) result = body();
      entry.call.succeeded = true;
      return result;
    }
  }
};

namespace {

using State = FakeRuntime::State;

void rethrowIf(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

void writeAll(const std::shared_ptr<Writer>& writer, const std::string& bytes) {
  if (!writer) return;
  constexpr std::size_t kChunk = 64 * 1024;
  // 150000 bytes go out as 65536, 65536 and 18928, since `substr` cuts the last piece to what is
  // left. An empty string causes no write at all.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const auto piece = std::string_view(bytes).substr(at, kChunk);
    writer->write(std::as_bytes(std::span(piece.data(), piece.size())));
  }
}

class FakeNetwork final : public Network {};

// Holds just an id; everything else is in the shared state. `processes.at(id_)` finds its entry
// because `makeProcess` stores the record before it makes the handle, and records are never
// erased.
class FakeProcess final : public ProcessHandle {
 public:
  FakeProcess(std::shared_ptr<State> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

  void start() override {
    ProcessConfiguration configuration;
    std::string out;
    std::string err;
    bool exits = false;
    std::int32_t exitCode = 0;
    {
      const std::lock_guard lock(state_->mutex);
      auto& script = state_->process(id_);
      // Thrown before `started` is set, so a start that failed by script can be tried again.
      rethrowIf(script.startFailure);
      auto& record = state_->processes.at(id_);
      if (record.started) throw RuntimeError(RuntimeErrorCode::invalidState, "Process already started: " + id_);
      record.started = true;
      // The writers and the output are copied out here so that the writes below, which may block,
      // happen without the mutex.
      configuration = record.configuration;
      out = script.stdoutBytes;
      err = script.stderrBytes;
      exits = !script.neverExits;
      exitCode = script.exitCode;
    }
    writeAll(configuration.stdoutWriter, out);
    writeAll(configuration.stderrWriter, err);
    if (exits) {
      // The writers close before the exit is recorded, so output is complete by the time `wait`
      // returns.
      for (const auto& writer : {configuration.stdoutWriter, configuration.stderrWriter}) {
        if (writer) writer->close();
      }
      end(exitCode);
    }
  }

  ExitStatus wait(std::optional<double> seconds) override {
    ProcessScript* script;
    {
      const std::lock_guard lock(state_->mutex);
      script = &state_->process(id_);
    }
    // A test can hold the wait here; `waitFailure` is read afterwards, so it may be set while the
    // call is held.
    script->waitGate.pass();
    std::unique_lock lock(state_->mutex);
    rethrowIf(script->waitFailure);
    // Checked before sleeping as well, so waiting for a process that has already exited returns at
    // once, and repeated waits give the same code.
    const auto ended = [&] { return state_->lives[id_].exited; };
    if (seconds) {
      if (!state_->processEnded.wait_for(lock, std::chrono::duration<double>(*seconds), ended)) {
        throw RuntimeError(RuntimeErrorCode::timeout, "Process " + id_ + " did not exit in time");
      }
    } else {
      state_->processEnded.wait(lock, ended);
    }
    return ExitStatus{state_->lives[id_].exitCode};
  }

  void remove() override {
    std::shared_ptr<ReaderStream> input;
    std::vector<std::shared_ptr<Writer>> writers;
    {
      const std::lock_guard lock(state_->mutex);
      ProcessRecord& record = state_->processes.at(id_);
      // Counted before the scripted failure, so failed attempts are included.
      ++record.removeCalls;
      rethrowIf(state_->process(id_).removeFailure);
      // As in the real runtime, removing a process that never started closes
      // its writers (a started one closed them when it ended) and lets its
      // input stream go, as the real handle does once released.
      if (!record.started && !record.removed) {
        input = std::move(record.configuration.stdinStream);
        writers = {record.configuration.stdoutWriter, record.configuration.stderrWriter};
      }
      record.removed = true;
    }
    // The input first, so that whoever sees the writers close finds every
    // descriptor of the process released.
    input.reset();
    for (const auto& writer : writers) {
      if (writer) writer->close();
    }
    // A process still running ends as if killed, with 128 + 9 = 137. One that never started gets
    // no exit.
    if (running()) end(128 + SIGKILL);
  }

  // Its output is written whole at the start: nothing flows to stop.
  void interrupt() override {}

  void resize(std::uint16_t cols, std::uint16_t rows) override {
    const std::lock_guard lock(state_->mutex);
    state_->processes.at(id_).sizes.emplace_back(cols, rows);
  }

  void kill(int signal) override {
    {
      const std::lock_guard lock(state_->mutex);
      // Recorded whether or not the process is running. Only a running one is ended, with 128 plus
      // the signal: 15 gives 143.
      state_->processes.at(id_).signals.push_back(signal);
    }
    if (running()) end(128 + signal);
  }

 private:
  // The answer may be out of date once the lock is released; `State::end` checks again, so an exit
  // that comes in between is kept.
  bool running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->processes.at(id_).started && !state_->lives[id_].exited;
  }

  void end(std::int32_t code) { state_->end(id_, code); }

  std::shared_ptr<State> state_;
  std::string id_;
};

// Bound to the life it was created with. After its container is deleted and the id used again, an
// old handle's `stop` or `watchEnd` cannot touch the new container's life.
class FakeContainer final : public ContainerHandle {
 public:
  FakeContainer(std::shared_ptr<State> state, std::string id, std::shared_ptr<ContainerLife> life)
      : state_(std::move(state)), id_(std::move(id)), life_(std::move(life)) {}

  const std::string& id() const override { return id_; }

  void create(std::stop_token = {}) override {
    step(ContainerCallKind::create, &ContainerScript::createGate, &ContainerScript::createFailure,
         &ContainerRecord::creates);
  }
  void start(std::stop_token = {}) override {
    step(ContainerCallKind::start, &ContainerScript::startGate, &ContainerScript::startFailure,
         &ContainerRecord::starts);
  }
  void stop() override {
    step(ContainerCallKind::stop, &ContainerScript::stopGate, &ContainerScript::stopFailure, &ContainerRecord::stops);
    // Reached only if the step succeeded; a scripted stop failure leaves the init running. The
    // code is 128 + 15 = 143.
    state_->endContainer(life_, InitEnd{128 + SIGTERM, std::nullopt});
  }

  std::vector<NetworkInterface> networkInterfaces() const override {
    const std::lock_guard lock(state_->mutex);
    return state_->record(id_).configuration.interfaces;
  }

  ContainerStatistics statistics() override {
    return state_->logged(ContainerCallKind::statistics, id_, [&] {
      script().statisticsGate.pass();
      const std::lock_guard lock(state_->mutex);
      auto& scripted = state_->container(id_);
      rethrowIf(scripted.statisticsFailure);
      auto& sequence = scripted.statistics;
      if (sequence.empty()) return ContainerStatistics{};
      const auto next = sequence.front();
      // The last sample stays in the queue: with samples a and b scripted, successive calls return
      // a, b, b and so on.
      if (sequence.size() > 1) sequence.pop_front();
      return next;
    });
  }

  std::shared_ptr<ProcessHandle> exec(const std::string& processId, const ConfigureProcess& configure) override {
    // Logged under the container's id, not the process id.
    return state_->logged(ContainerCallKind::exec, id_, [&] { return makeProcess(processId, configure); });
  }

  void watchEnd(InitEnded ended) override {
    std::optional<InitEnd> end;
    {
      const std::lock_guard lock(state_->mutex);
      end = life_->end;
      // Reading the end and storing the watch under one lock means an end cannot slip in between
      // unnoticed. A new watch replaces an earlier one.
      life_->watch = end ? nullptr : std::move(ended);
    }
    // The container had already ended, so the caller is told at once, on its own thread and
    // without the lock.
    if (end && ended) ended(*end);
  }

 private:
  ContainerScript& script() const {
    const std::lock_guard lock(state_->mutex);
    return state_->container(id_);
  }

  std::shared_ptr<ProcessHandle> makeProcess(const std::string& processId, const ConfigureProcess& configure) {
    script().execGate.pass();
    ProcessConfiguration configuration;
    {
      const std::lock_guard lock(state_->mutex);
      rethrowIf(state_->container(id_).execFailure);
      const auto& main = state_->record(id_).configuration.process;
      // A new process starts from the container's main process, including its output writers. The
      // input stream is not taken over; `configure` has to set one if it is wanted.
      configuration.args = main.args;
      configuration.env = main.env;
      configuration.cwd = main.cwd;
      configuration.user = main.user;
      configuration.stdoutWriter = main.stdoutWriter;
      configuration.stderrWriter = main.stderrWriter;
      if (state_->processes.contains(processId)) {
        throw RuntimeError(RuntimeErrorCode::invalidState, "Process already exists: " + processId);
      }
      // Runs with the mutex held, so it may change the script it is given but must not call back
      // into the runtime, which would deadlock.
      if (const auto& scriptExec = state_->container(id_).scriptExec) scriptExec(state_->process(processId));
    }
    // Runs before the process is registered, so if it throws, no record is left behind.
    if (configure) configure(configuration);
    const std::lock_guard lock(state_->mutex);
    state_->processes[processId] = ProcessRecord{id_, configuration};
    state_->processOrder.push_back(processId);
    return std::make_shared<FakeProcess>(state_, processId);
  }

  // The shared path of create, start and stop; the member pointers pick which gate, failure and
  // counter apply.
  void step(ContainerCallKind kind, Gate ContainerScript::*gate, std::exception_ptr ContainerScript::*failure,
            int ContainerRecord::*count) {
    state_->logged(kind, id_, [&] {
      auto& scripted = script();
      (scripted.*gate).pass();
      const std::lock_guard lock(state_->mutex);
      // Attempts are counted before the failure is thrown, so the counter includes failed ones.
      // For a deleted container `record` throws first and nothing is counted.
      ++(state_->record(id_).*count);
      rethrowIf(scripted.*failure);
    });
  }

  std::shared_ptr<State> state_;
  std::string id_;
  const std::shared_ptr<ContainerLife> life_;
};

class FakeContainerManager final : public ContainerManager {
 public:
  explicit FakeContainerManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<ContainerHandle> createContainer(const std::string& id, const ImageRecord& record,
                                                   const Mount& rootfsMount, bool networking,
                                                   const ConfigureContainer& configure,
                                                   std::stop_token stop = {}) override {
    return state_->logged(ContainerCallKind::createContainer, id, [&] {
      Gate* gate = nullptr;
      {
        const std::lock_guard lock(state_->mutex);
        gate = &state_->container(id).createContainerGate;
      }
      // A stop at the gate throws before `makeContainer` runs, so no container is registered.
      if (!gate->pass(std::move(stop))) {
        throw RuntimeError(RuntimeErrorCode::internal, "creating container " + id + " was stopped");
      }
      return makeContainer(id, record, rootfsMount, networking, configure);
    });
  }

  void deleteContainer(const std::string& id) override {
    state_->logged(ContainerCallKind::deleteContainer, id, [&] {
      {
        const std::lock_guard lock(state_->mutex);
        // A scripted failure leaves the container in place, so it can still be inspected or
        // deleted later.
        rethrowIf(state_->container(id).deleteFailure);
        if (state_->containers.erase(id) == 0) {
          throw RuntimeError(RuntimeErrorCode::notFound, "Container not found: " + id);
        }
        state_->deleted.push_back(id);
      }
      // A container still running ends with 128 + 9 = 137; one that has ended keeps its first end.
      // The watch runs inside the logged body, so calls it makes itself are logged before this
      // deletion.
      state_->endContainer(state_->lifeOf(id), InitEnd{128 + SIGKILL, SIGKILL});
    });
  }

 private:
  std::shared_ptr<ContainerHandle> makeContainer(const std::string& id, const ImageRecord& record,
                                                 const Mount& rootfsMount, bool networking,
                                                 const ConfigureContainer& configure) {
    ContainerConfiguration configuration;
    {
      const std::lock_guard lock(state_->mutex);
      const auto& script = state_->container(id);
      rethrowIf(script.createContainerFailure);
      // Deleting a container erases its entry, so the id can then be used again.
      if (state_->containers.contains(id)) {
        throw RuntimeError(RuntimeErrorCode::invalidState, "Container already exists: " + id);
      }
      configuration.process.args = {"/bin/sh"};
      configuration.process.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
      configuration.hostname = id;
      configuration.hosts = defaultHosts();
      // Without networking the scripted interfaces are ignored and the list is left as it was.
      if (networking) configuration.interfaces = script.interfaces;
    }
    if (configure) configure(configuration);
    const std::lock_guard lock(state_->mutex);
    state_->containers[id] = ContainerRecord{id, record.reference(), rootfsMount, networking, configuration};
    const auto life = std::make_shared<ContainerLife>();
    // Each creation gets a fresh life, so a reused id does not start out ended.
    state_->containerLives.insert_or_assign(id, life);
    return std::make_shared<FakeContainer>(state_, id, life);
  }

  std::shared_ptr<State> state_;
};

}  // namespace

FakeRuntime::FakeRuntime() : state_(std::make_shared<State>()) {}

ContainerScript& FakeRuntime::container(const std::string& id) {
  // The lock covers only the lookup. The returned script is used without it, so set it up before
  // the calls that read it.
  const std::lock_guard lock(state_->mutex);
  return state_->container(id);
}

ProcessScript& FakeRuntime::process(const std::string& id) {
  const std::lock_guard lock(state_->mutex);
  return state_->process(id);
}

void FakeRuntime::checkAvailable() { rethrowIf(availabilityFailure); }

std::shared_ptr<Network> FakeRuntime::createNetwork() {
  networkGate.pass();
  // Read after the gate, so a test can set it while the call is held. A failed call is not
  // counted.
  rethrowIf(networkFailure);
  const std::lock_guard lock(state_->mutex);
  ++state_->networks;
  return std::make_shared<FakeNetwork>();
}

std::shared_ptr<ContainerManager> FakeRuntime::createManager(std::shared_ptr<ImageStore>, std::shared_ptr<Network>) {
  managerGate.pass();
  rethrowIf(managerFailure);
  const std::lock_guard lock(state_->mutex);
  ++state_->managers;
  return std::make_shared<FakeContainerManager>(state_);
}

int FakeRuntime::networksCreated() const {
  const std::lock_guard lock(state_->mutex);
  return state_->networks;
}

void FakeRuntime::deleteAll() {
  // Only counts the call: containers, processes and their lives stay as they are.
  const std::lock_guard lock(state_->mutex);
  ++state_->deleteAllCalls;
}

int FakeRuntime::deleteAllCalls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->deleteAllCalls;
}

int FakeRuntime::managersCreated() const {
  const std::lock_guard lock(state_->mutex);
  return state_->managers;
}

std::optional<ContainerRecord> FakeRuntime::containerRecord(const std::string& id) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->containers.find(id);
  // Gives a copy, so later calls do not change what the test holds. Nothing is returned once the
  // container has been deleted.
  if (found == state_->containers.end()) return std::nullopt;
  return found->second;
}

std::optional<ProcessRecord> FakeRuntime::processRecord(const std::string& id) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->processes.find(id);
  if (found == state_->processes.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeRuntime::processIds() const {
  const std::lock_guard lock(state_->mutex);
  return state_->processOrder;
}

std::vector<std::string> FakeRuntime::deletedContainers() const {
  const std::lock_guard lock(state_->mutex);
  return state_->deleted;
}

void FakeRuntime::endProcess(const std::string& id, std::int32_t exitCode) { state_->end(id, exitCode); }

// Acts on the container made last under `id`; an unknown id is ignored.
void FakeRuntime::endContainer(const std::string& id, InitEnd end) { state_->endContainer(state_->lifeOf(id), end); }

bool FakeRuntime::containerEnded(const std::string& id) const {
  // Fetched before the lock below because `lifeOf` takes the same mutex. A deleted container still
  // reports its end until the id is used again.
  const std::shared_ptr<ContainerLife> life = state_->lifeOf(id);
  const std::lock_guard lock(state_->mutex);
  return life && life->end.has_value();
}

std::vector<ContainerCall> FakeRuntime::calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int FakeRuntime::callCount(const std::string& id, ContainerCallKind kind) const {
  const std::lock_guard lock(state_->mutex);
  // Counts finished calls, failed ones included; a call still held at its gate is not counted yet.
  return static_cast<int>(std::ranges::count_if(
      state_->calls, [&](const ContainerCall& call) { return call.containerId == id && call.kind == kind; }));
}

int FakeRuntime::successfulCallCount(const std::string& id, ContainerCallKind kind) const {
  const std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::ranges::count_if(state_->calls, [&](const ContainerCall& call) {
    return call.containerId == id && call.kind == kind && call.succeeded;
  }));
}

}  // namespace mirn::runtime::testing
