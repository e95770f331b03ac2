#include "wire/callback_queue.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <memory>

namespace mirn::wire {
namespace {

// A channel takes its hold on the queue with its first callback call and
// keeps it until the channel is destroyed. This one never is: its call has a
// deadline that has already passed, so it ends at once without connecting.
struct QueueHolder {
  QueueHolder()
      : channel(grpc::CreateChannel("unix:/dev/null/mirn-callback-queue", grpc::InsecureChannelCredentials())),
        stub(channel) {
    // An empty message: a buffer without slices is refused.
    const grpc::Slice empty("", 0);
    request = grpc::ByteBuffer(&empty, 1);
    context.set_deadline(std::chrono::system_clock::now());
    stub.UnaryCall(&context, "/mirn.CallbackQueue/Hold", grpc::StubOptions(), &request, &response,
                   [](const grpc::Status&) {});
  }

  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

}  // namespace

void holdCallbackQueue() {
  // Never destroyed: the hold lasts until the process exits.
  [[maybe_unused]] static const QueueHolder* const holder = std::make_unique<QueueHolder>().release();
}

}  // namespace mirn::wire
