// Error values: wrapping text, chains and identity.
#include "common/error.h"

#include <gtest/gtest.h>

#include <set>

namespace qm {
namespace {

// Checks that errors behave as shared chains of nodes: text grows with wrapping, while identity
// and kind are found by walking the causes. Also covers the kind names and the value-or-error
// holder.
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
  // Each Wrap puts its prefix before the cause's full text, so the outermost prefix comes first.
  EXPECT_EQ(wrapped.Message(), "receive: c2: securechannel: invalid peer key material");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), sentinel);
  // Two steps reach the sentinel; it has no cause, so a third gives the empty error.
  EXPECT_FALSE(wrapped.Unwrap().Unwrap().Unwrap());
  // Same text, different error: identity decides.
  EXPECT_FALSE(wrapped.Is(Error::New(sentinel.Message())));
}

TEST(Error, KindTravelsThroughWrapsAndTheOutermostKindWins) {
  const Error eof = Error::New("EOF", ErrorKind::kTransport);
  // The wrapper's own kind is unspecified, so the walk goes on to eof's.
  EXPECT_EQ(Error::Wrap("reading handshake", eof).Kind(), ErrorKind::kTransport);
  const Error relay = Error::Wrap("relay", eof, ErrorKind::kRelayGone);
  EXPECT_EQ(relay.Message(), "relay: EOF");
  EXPECT_EQ(relay.Kind(), ErrorKind::kRelayGone);
  EXPECT_TRUE(relay.Is(eof));
  EXPECT_EQ(Error::New("x").Kind(), ErrorKind::kUnspecified);
  EXPECT_EQ(Error().Kind(), ErrorKind::kUnspecified);

  // WithKind fills in a missing kind only, and keeps text and identity.
  const Error plain = Error::New("securechannel: server signature verification failed");
  // Adds a node above plain, so Is finds plain one step down although the two are not equal.
  const Error tagged = Error::WithKind(plain, ErrorKind::kHandshakeRefused);
  EXPECT_EQ(tagged.Kind(), ErrorKind::kHandshakeRefused);
  EXPECT_EQ(tagged.Message(), plain.Message());
  EXPECT_TRUE(tagged.Is(plain));
  // relay already has a kind, so the same node comes back and == holds, since it compares node
  // pointers.
  EXPECT_EQ(Error::WithKind(relay, ErrorKind::kHandshakeRefused), relay);
  EXPECT_FALSE(Error::WithKind(Error(), ErrorKind::kTimeout));
}

TEST(ErrorKind, EveryKindHasANameOfItsOwn) {
  std::set<std::string_view> seen;
  for (ErrorKind k : kAllErrorKinds) {
    std::string_view name = ErrorKindName(k);
    // A kind missing from the switch would be named "" and collide with kUnspecified, which comes
    // first.
    EXPECT_TRUE(seen.insert(name).second) << "two kinds named " << name;
    EXPECT_EQ(name.empty(), k == ErrorKind::kUnspecified) << name;
  }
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
