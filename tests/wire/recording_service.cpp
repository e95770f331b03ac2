/*
 * Serves any gRPC method as raw bytes: it collects all requests of a call, records them, then
 * sends the scripted answer. CreateReactor makes one RecordingReactor per call. The reactor reads
 * until the client has finished sending, stores the call and fetches its answer from the service,
 * writes the responses one after another and finishes with the scripted status. The list of calls
 * and the answer function are shared by all reactors and the test thread, under the service's
 * mutex.
 */
#include "recording_service.h"

#include "wire/method_tables.h"

#include <grpcpp/support/server_callback.h>

#include <memory>
#include <optional>

namespace mirn::wire::testing {

namespace {

// Looks only in the engine's table, so catalog and unknown paths count as not streaming.
bool isStreamingPath(const std::string& path) {
  for (const auto& method : containerEngineMethods) {
    if (method.path == path) return method.kind == MethodKind::serverStreaming;
  }
  return false;
}

std::string bytesOf(const grpc::ByteBuffer& buffer) {
  // The buffer may consist of several slices, which are joined in order; if it cannot be dumped,
  // the result is empty.
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

}  // namespace

class RecordingReactor final : public grpc::ServerGenericBidiReactor {
 public:
  RecordingReactor(RecordingService& service, grpc::GenericCallbackServerContext& context)
      : service_(service), context_(context) {
    call_.path = context.method();
    call_.metadata = metadataFrom(context.client_metadata());
    StartRead(&reading_);
  }

  void OnReadDone(const bool ok) override {
    if (ok) {
      call_.requests.push_back(bytesOf(reading_));
      StartRead(&reading_);
      return;
    }
    // A failed read marks the end of the requests, so a call is recorded once and complete. The
    // index is kept for marking a later cancellation.
    index_ = service_.record(call_);
    answer_ = service_.answerFor(call_.path);
    // Initial metadata goes out with the first write or with Finish, so it has to be added before
    // either.
    for (const auto& [key, value] : answer_.initialMetadata) context_.AddInitialMetadata(key, value);
    // All buffers are built before the first write, because StartWrite keeps a pointer into the
    // vector and growth would move its elements.
    for (const auto& response : answer_.responses) {
      grpc::Slice slice(response);
      responses_.emplace_back(&slice, 1);
    }
    writeNext();
  }

  void OnWriteDone(const bool ok) override {
    if (ok) {
      writeNext();
    } else {
      end();
    }
  }

  void OnCancel() override {
    // There is no index yet when the call is cancelled before its requests were recorded.
    if (index_) service_.markCancelled(*index_);
    if (answer_.holdOpen) end();
  }

  void OnDone() override { std::unique_ptr<RecordingReactor> owned(this); }

 private:
  void writeNext() {
    if (next_ < responses_.size()) {
      StartWrite(&responses_[next_++]);
    } else if (!answer_.holdOpen) {
      end();
    }
  }

  void end() {
    // OnCancel may run alongside another reaction, and both can get here, but Finish may be called
    // only once per call.
    const std::lock_guard lock(endMutex_);
    if (ended_) return;
    ended_ = true;
    for (const auto& [key, value] : answer_.trailingMetadata) context_.AddTrailingMetadata(key, value);
    Finish(answer_.status);
  }

  RecordingService& service_;
  grpc::GenericCallbackServerContext& context_;
  RecordedCall call_;
  grpc::ByteBuffer reading_;
  std::optional<std::size_t> index_;
  ScriptedAnswer answer_;
  std::vector<grpc::ByteBuffer> responses_;
  std::size_t next_ = 0;
  std::mutex endMutex_;
  bool ended_ = false;
};

void RecordingService::setAnswer(std::function<ScriptedAnswer(const std::string& path)> answer) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<RecordedCall> RecordingService::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

grpc::ServerGenericBidiReactor* RecordingService::CreateReactor(grpc::GenericCallbackServerContext* context) {
  // gRPC owns the reactor from here until OnDone hands it back.
  return std::make_unique<RecordingReactor>(*this, *context).release();
}

std::size_t RecordingService::record(RecordedCall call) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  // Calls are only appended, so the index stays valid for markCancelled.
  return calls_.size() - 1;
}

void RecordingService::markCancelled(const std::size_t index) {
  const std::lock_guard lock(mutex_);
  if (index < calls_.size()) calls_[index].cancelled = true;
}

ScriptedAnswer RecordingService::answerFor(const std::string& path) const {
  // The function is copied under the lock and called outside it, so a script may itself use
  // calls() or setAnswer() without locking the mutex twice.
  std::function<ScriptedAnswer(const std::string&)> answer;
  {
    const std::lock_guard lock(mutex_);
    answer = answer_;
  }
  if (answer) return answer(path);
  ScriptedAnswer standard;
  if (!isStreamingPath(path)) standard.responses.push_back("");
  return standard;
}

}  // namespace mirn::wire::testing
