/*
 * Checks that cancelling runs the callbacks once, in the order they were added, and that dropped
 * callbacks stay silent while the context still becomes cancelled.
 */
#include "wire/call_context.h"

#include <gtest/gtest.h>

#include <string>

namespace mirn::wire {
namespace {

TEST(CallContext, CancelRunsCallbacksOnceInOrderAndLateOnesAtOnce) {
  CallContext context;
  std::string ran;
  context.onCancel([&] { ran += "a"; });
  context.onCancel([&] { ran += "b"; });
  EXPECT_FALSE(context.isCancelled());
  EXPECT_EQ(ran, "");

  context.cancel();
  context.cancel();
  EXPECT_TRUE(context.isCancelled());
  EXPECT_EQ(ran, "ab");

  // The context is already cancelled, so onCancel itself must run this callback.
  context.onCancel([&] { ran += "c"; });
  EXPECT_EQ(ran, "abc");
}

TEST(CallContext, DroppedCallbacksNeverRun) {
  CallContext context;
  bool ran = false;
  context.onCancel([&] { ran = true; });
  context.dropCallbacks();
  context.cancel();
  EXPECT_TRUE(context.isCancelled());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirn::wire
