/*
 * Runs generic gRPC servers and clients for tests. A raw client call is a reactor that queues its
 * first write and read, then starts; gRPC's callbacks carry it on until the final one hands the
 * collected result to the blocked caller. The event and the gate share one pattern: under the lock
 * they either store a completion or see that the outcome is there, and they run completions only
 * after the lock is released.
 */
#include "rpc_harness.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/client_callback.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace mirn::wire::testing {

ShortTempDir::ShortTempDir() {
  // mkdtemp() writes the chosen name over the six X's, so the pattern holds the real path
  // afterwards.
  std::string pattern = "/tmp/mirn-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ShortTempDir::~ShortTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerHost::ServerHost(grpc::CallbackGenericService& service, const std::string& target) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  server_ = builder.BuildAndStart();
  // BuildAndStart() reports failure with a null pointer; throwing here means the destructor never
  // meets one.
  if (!server_) throw std::runtime_error("server did not start on " + target);
}

// Calls still running are cancelled at once; without a deadline Shutdown
// would wait for them to end by themselves.
ServerHost::~ServerHost() { server_->Shutdown(std::chrono::system_clock::now()); }

std::shared_ptr<grpc::Channel> connect(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

asio::thread_pool& clientThreads() {
  // Built at the first call and shared by every later one until the program ends.
  static asio::thread_pool threads(4);
  return threads;
}

void Event::set() {
  std::map<int, std::function<void(bool)>> waiters;
  {
    const std::lock_guard lock(mutex_);
    set_ = true;
    // Taken out under the lock and called after it, so a waiter may use this event again without a
    // deadlock.
    waiters.swap(waiters_);
  }
  for (const auto& [id, waiter] : waiters) waiter(true);
}

bool Event::isSet() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> Event::wait() {
  // Both callbacks share the id. It is -1 until a waiter is stored, and stored ids count from 0,
  // so a release with nothing stored matches no other waiter.
  auto id = std::make_shared<int>(-1);
  auto addWaiter = [this, id](std::function<void(bool)> completion) {
    {
      const std::lock_guard lock(mutex_);
      if (!set_) {
        *id = nextWaiter_++;
        waiters_.emplace(*id, std::move(completion));
        return;
      }
    }
    completion(true);
  };
  auto releaseWaiter = [this, id] {
    std::function<void(bool)> waiter;
    {
      const std::lock_guard lock(mutex_);
      const auto found = waiters_.find(*id);
      // Nothing is stored when set() has taken the waiter or the event was set before the wait;
      // completing here too would do it twice.
      if (found == waiters_.end()) return;
      waiter = std::move(found->second);
      waiters_.erase(found);
    }
    waiter(false);
  };
  auto waiting = awaitCompletion<bool>(std::move(addWaiter), std::move(releaseWaiter));
  co_await std::move(waiting);
}

void ManualGate::admit(const MethodInfo&, std::function<void(grpc::Status)> resume) {
  std::optional<grpc::Status> outcome;
  {
    const std::lock_guard lock(mutex_);
    // Once settled, the gate keeps its outcome, so later calls resume at once with it; until then
    // they queue.
    outcome = outcome_;
    if (!outcome) waiters_.push_back(std::move(resume));
  }
  if (outcome) resume(*outcome);
}

std::size_t ManualGate::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

void ManualGate::open() { settle(grpc::Status::OK); }

void ManualGate::fail(const grpc::Status& status) { settle(status); }

void ManualGate::settle(const grpc::Status& status) {
  std::vector<std::function<void(grpc::Status)>> waiters;
  {
    const std::lock_guard lock(mutex_);
    outcome_ = status;
    waiters.swap(waiters_);
  }
  for (const auto& waiter : waiters) waiter(status);
}

namespace {

class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
          const std::vector<std::string>& requests, const Metadata& metadata)
      : stub_(channel) {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    for (const auto& request : requests) {
      grpc::Slice slice(request);
      requests_.emplace_back(&slice, 1);
    }
    stub_.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    writeNext();
    StartRead(&reading_);
    StartCall();
  }

  RawCallResult result() { return done_.get_future().get(); }

  void OnWriteDone(const bool ok) override {
    if (ok) writeNext();
  }

  void OnReadDone(const bool ok) override {
    if (!ok) return;
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // A message that cannot be dumped still counts, as an empty string.
    if (reading_.Dump(&slices).ok()) {
      for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    result_.messages.push_back(std::move(bytes));
    StartRead(&reading_);
  }

  void OnDone(const grpc::Status& status) override {
    result_.status = status;
    result_.initialMetadata = metadataFrom(context_.GetServerInitialMetadata());
    result_.trailingMetadata = metadataFrom(context_.GetServerTrailingMetadata());
    // Comes last: the caller blocked in result() may destroy this reactor once it has the value.
    done_.set_value(std::move(result_));
  }

 private:
  // One write is in flight at a time. Two requests give two writes, then the half-close; an empty
  // list half-closes at once.
  void writeNext() {
    if (next_ < requests_.size()) {
      StartWrite(&requests_[next_++]);
    } else {
      StartWritesDone();
    }
  }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_ = 0;
  grpc::ByteBuffer reading_;
  RawCallResult result_;
  std::promise<RawCallResult> done_;
};

}  // namespace

RawCallResult rawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::vector<std::string>& requests, const Metadata& metadata) {
  RawCall call(channel, path, requests, metadata);
  return call.result();
}

Metadata customMetadata(const Metadata& metadata) {
  Metadata custom;
  for (const auto& entry : metadata) {
    if (entry.first != "user-agent") custom.push_back(entry);
  }
  return custom;
}

bool eventually(const std::function<bool()>& condition) {
  // 3000 pauses of 10 ms make about 30 seconds, plus the time the condition itself takes, and then
  // one last check.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace mirn::wire::testing
