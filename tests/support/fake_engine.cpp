/*
 * Serves scripted engine and catalog services over a Unix socket, with one coroutine, answer(),
 * behind both. Each call is recorded first, then takes the next scripted answer, or goes to the
 * fake processes when it has no script and they are served. Scripts, recorded requests and the
 * cancel count are shared between the test's thread and the serving threads, so mutex_ guards
 * them.
 */
#include "fake_engine.h"

namespace mirn::testing {

FakeEngine::FakeEngine(const std::string& directory) : socketPath_(directory + "/engine.sock"), directory_(directory) {
  auto behaviour = [this](wire::testing::ScriptedCall& call) { return answer(call); };
  // Behaviours and routes are in place before the host starts, so the first call already finds
  // them.
  engine_->setBehaviour(behaviour);
  catalog_->setBehaviour(behaviour);
  wire::registerRoutes(router_, engine_);
  wire::registerRoutes(router_, catalog_);
  host_ = std::make_unique<wire::testing::ServerHost>(router_, "unix:" + socketPath_);
}

FakeEngine::~FakeEngine() {
  // Stopping the processes first ends them, which lets a pending WaitProcess finish before the
  // host and its threads are taken down.
  if (processes_) processes_->stop();
  host_.reset();
  threads_.join();
}

FakeProcesses& FakeEngine::serveProcesses() {
  if (!processes_) processes_ = std::make_unique<FakeProcesses>(directory_ + "/engine-fd.sock");
  return *processes_;
}

void FakeEngine::script(const std::string& method, std::vector<Answer> answers) {
  const std::lock_guard lock(mutex_);
  scripts_[method] = {answers.begin(), answers.end()};
}

std::size_t FakeEngine::callCount(const std::string& method) const {
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(method);
  return found == requests_.end() ? 0 : found->second.size();
}

std::size_t FakeEngine::cancelledCount() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

asio::awaitable<void> FakeEngine::answer(wire::testing::ScriptedCall& call) {
  Answer answer;
  bool scripted = false;
  {
    const std::lock_guard lock(mutex_);
    // New() on the request makes a message of the same concrete type, which the cast in
    // requests<M>() relies on.
    std::shared_ptr<google::protobuf::Message> copy(call.request.New());
    copy->CopyFrom(call.request);
    requests_[call.method].push_back(std::move(copy));
    auto& queue = scripts_[call.method];
    if (!queue.empty()) {
      scripted = true;
      answer = queue.front();
      // The last answer stays in the queue: a script of A, B answers three calls with A, B, B. The
      // lock ends with this block, before the coroutine first suspends.
      if (queue.size() > 1) queue.pop_front();
    }
  }
  if (!scripted && processes_ && FakeProcesses::handles(call.method)) {
    co_await processes_->answer(call);
    co_return;
  }
  if (answer.opening) co_await answer.opening->wait();
  for (const auto& item : answer.messages) {
    // A stream sends each item as it is copied in. Without `write` the copies replace one another,
    // so the last message is the reply.
    call.response.CopyFrom(*item);
    if (call.write) co_await call.write();
  }
  if (answer.then) answer.then();
  if (answer.error) throw *answer.error;
  if (answer.holdOpen) {
    auto released = std::make_shared<wire::testing::Event>();
    call.context.onCancel([released] { released->set(); });
    co_await released->wait();
    const std::lock_guard lock(mutex_);
    ++cancelled_;
  }
}

}  // namespace mirn::testing
