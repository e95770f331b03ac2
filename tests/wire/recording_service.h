// A raw generic service that records what each call sent and answers with
// whatever the test scripted, bytes and statuses included.
#pragma once

#include "wire/metadata.h"

#include <grpcpp/generic/async_generic_service.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mirn::wire::testing {

struct RecordedCall {
  std::string path;
  Metadata metadata;
  std::vector<std::string> requests;
  bool cancelled = false;
};

struct ScriptedAnswer {
  std::vector<std::string> responses;
  grpc::Status status;
  Metadata initialMetadata;
  Metadata trailingMetadata;
  // Keep the call open after the responses until the client cancels it.
  bool holdOpen = false;
};

class RecordingService final : public grpc::CallbackGenericService {
 public:
  // By default a call gets one empty message and OK when its path ends in a
  // unary method, and no message otherwise.
  void setAnswer(std::function<ScriptedAnswer(const std::string& path)> answer);

  std::vector<RecordedCall> calls() const;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  friend class RecordingReactor;
  std::size_t record(RecordedCall call);
  void markCancelled(std::size_t index);
  ScriptedAnswer answerFor(const std::string& path) const;

  mutable std::mutex mutex_;
  std::function<ScriptedAnswer(const std::string&)> answer_;
  std::vector<RecordedCall> calls_;
};

}  // namespace mirn::wire::testing
