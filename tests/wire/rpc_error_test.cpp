/*
 * Pins the text an RpcError gives through what() and what an error built from a received
 * grpc::Status keeps. A table of codes, messages, causes and expected texts drives one
 * parameterised test that constructs the error directly, while a separate test goes through
 * fromStatus. The expected text is the code's name, a colon and the message in double quotes,
 * followed by the cause's own text in parentheses when there is a cause.
 */
#include "wire/rpc_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace mirn::wire {
namespace {

struct TextCase {
  grpc::StatusCode code;
  std::string message;
  // Null stands for no cause, and the expected text then ends at the message's closing quote.
  std::exception_ptr cause;
  std::string text;
};

class RpcErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RpcErrorText, NamesTheCodeAndQuotesTheMessage) {
  const TextCase& example = GetParam();
  // Each case carries the same metadata entry and no expected text contains it, so the comparison
  // fails if metadata ever reaches what().
  const RpcError error(example.code, example.message, {{"detail", "never shown"}}, example.cause);
  // The std::string on the right makes this a comparison of contents, not of character pointers.
  EXPECT_EQ(error.what(), example.text);
}

const auto noCause = std::exception_ptr();

// The first sixteen rows cover each gRPC status code except OK; INTERNAL is the odd one, spelled
// internalError. The later rows fix the edge cases: an empty message still gets its pair of
// quotes, and quotes or newlines inside a message appear unescaped.
INSTANTIATE_TEST_SUITE_P(
    Examples, RpcErrorText,
    ::testing::Values(TextCase{grpc::StatusCode::CANCELLED, "m", noCause, "cancelled: \"m\""},
                      TextCase{grpc::StatusCode::UNKNOWN, "m", noCause, "unknown: \"m\""},
                      TextCase{grpc::StatusCode::INVALID_ARGUMENT, "m", noCause, "invalidArgument: \"m\""},
                      TextCase{grpc::StatusCode::DEADLINE_EXCEEDED, "m", noCause, "deadlineExceeded: \"m\""},
                      TextCase{grpc::StatusCode::NOT_FOUND, "m", noCause, "notFound: \"m\""},
                      TextCase{grpc::StatusCode::ALREADY_EXISTS, "m", noCause, "alreadyExists: \"m\""},
                      TextCase{grpc::StatusCode::PERMISSION_DENIED, "m", noCause, "permissionDenied: \"m\""},
                      TextCase{grpc::StatusCode::RESOURCE_EXHAUSTED, "m", noCause, "resourceExhausted: \"m\""},
                      TextCase{grpc::StatusCode::FAILED_PRECONDITION, "m", noCause, "failedPrecondition: \"m\""},
                      TextCase{grpc::StatusCode::ABORTED, "m", noCause, "aborted: \"m\""},
                      TextCase{grpc::StatusCode::OUT_OF_RANGE, "m", noCause, "outOfRange: \"m\""},
                      TextCase{grpc::StatusCode::UNIMPLEMENTED, "m", noCause, "unimplemented: \"m\""},
                      TextCase{grpc::StatusCode::INTERNAL, "m", noCause, "internalError: \"m\""},
                      TextCase{grpc::StatusCode::UNAVAILABLE, "m", noCause, "unavailable: \"m\""},
                      TextCase{grpc::StatusCode::DATA_LOSS, "m", noCause, "dataLoss: \"m\""},
                      TextCase{grpc::StatusCode::UNAUTHENTICATED, "m", noCause, "unauthenticated: \"m\""},
                      TextCase{grpc::StatusCode::INTERNAL, "Failed to encode compose YAML", noCause,
                               "internalError: \"Failed to encode compose YAML\""},
                      TextCase{grpc::StatusCode::UNKNOWN, "Service method threw an unknown error.", noCause,
                               "unknown: \"Service method threw an unknown error.\""},
                      TextCase{grpc::StatusCode::NOT_FOUND, "", noCause, "notFound: \"\""},
                      TextCase{grpc::StatusCode::INTERNAL, "say \"hi\"\nthen go", noCause,
                               "internalError: \"say \"hi\"\nthen go\""},
                      TextCase{grpc::StatusCode::UNAVAILABLE, "Data migration failed: disk",
                               std::make_exception_ptr(std::runtime_error("disk full")),
                               "unavailable: \"Data migration failed: disk\" (cause: \"disk full\")"}));

TEST(RpcError, BuiltFromAReceivedStatusHasNoCauseAndKeepsTheTrailers) {
  const RpcError error =
      RpcError::fromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "Container log not found"), {{"k", "v"}});
  EXPECT_EQ(error.code(), grpc::StatusCode::NOT_FOUND);
  // A grpc::Status carries no exception, so there is nothing to report as a cause.
  EXPECT_EQ(error.cause(), nullptr);
  // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
  // comma.
  EXPECT_EQ(error.metadata(), (Metadata{{"k", "v"}}));
  EXPECT_STREQ(error.what(), "notFound: \"Container log not found\"");
}

}  // namespace
}  // namespace mirn::wire
