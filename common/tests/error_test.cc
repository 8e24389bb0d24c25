// Error values: wrapping text, chains and identity.
#include "common/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Error::Wrap("send", e)) << "wrapping success stays success";
}

TEST(Error, WrapKeepsCauseReachable) {
  const Error sentinel = Error::New("securechannel: invalid peer key material");
  const Error wrapped = Error::Wrap("receive", Error::Wrap("c2", sentinel));
  EXPECT_EQ(wrapped.Message(), "receive: c2: securechannel: invalid peer key material");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), sentinel);
  EXPECT_FALSE(wrapped.Unwrap().Unwrap().Unwrap());
  // Same text, different error: identity decides.
  EXPECT_FALSE(wrapped.Is(Error::New(sentinel.Message())));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  EXPECT_FALSE(good.error());
  Result<int> bad(Error::New("x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "x");
}

}  // namespace
}  // namespace qm
