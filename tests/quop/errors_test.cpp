#include "quop/errors.h"

#include <gtest/gtest.h>

namespace quop {
namespace {

TEST(Errors, WrappingKeepsTheCodeAndJoinsTheTexts) {
  const Error cause("unsubscribe timed out", ErrorCode::TimedOut);
  const Error wrapped = Wrap("unsubscribing from topic", cause);
  EXPECT_EQ(wrapped.Code(), ErrorCode::TimedOut);
  EXPECT_EQ(wrapped.Text(), "unsubscribing from topic: unsubscribe timed out");

  const Status failed = Fail(wrapped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), wrapped);
  // The same text with another code is another error.
  EXPECT_NE(Error(cause.Text()), cause);
  EXPECT_EQ(Error(cause.Text()).Code(), ErrorCode::Other);
}

}  // namespace
}  // namespace quop
