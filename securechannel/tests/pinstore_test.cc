// Trust on first use: pinning, refusal of changed identities, Load, and the IDENTITY CHANGED text.
#include "securechannel/pinstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace securechannel {
namespace {

// Tests a store that remembers the first identity seen under a name and refuses a different one
// later. Identities are built from a repeated fill byte, so equal fills give equal identities and
// the expected texts can be computed. The fixture records each OnPin call, which lets the tests
// tell a new pin from a match, a refusal or a loaded entry.
PublicIdentity publicFrom(uint8_t fill) {
  auto id = NewIdentityFromPrivate(Bytes(PrivateIdentitySize, fill));
  EXPECT_TRUE(id.ok());
  return (*id)->Public();
}

// The first-use flag of a check that must succeed.
bool created(const qm::Result<FirstUse>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // A failed check counts as false here, so value() is not read from an error.
  return r.ok() && r.value();
}

// The caller passes the name already quoted and escaped. The three hex escapes are the UTF-8 bytes
// of an em dash.
std::string changedText(const std::string& quotedName, const std::string& pinned, const std::string& presented) {
  return "securechannel: IDENTITY CHANGED for " + quotedName + " \xE2\x80\x94 pinned " + pinned + ", presented " +
         presented + "; refusing to connect (possible man-in-the-middle; verify out of band)";
}

struct Recorded {
  std::string name;
  std::string pin;
};

// GoogleTest builds a new fixture for each test, so the store and the record of pins start out
// empty every time.
class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.OnPin = [this](const std::string& name, const std::string& pin) { pinned.push_back({name, pin}); };
  }
  MemoryPinStore store;
  std::vector<Recorded> pinned;
  const PublicIdentity a = publicFrom(1);
  const PublicIdentity b = publicFrom(2);
};

TEST_F(PinStoreTest, FirstUseThenSameIdentity) {
  auto first = store.CheckOrPin("relay.example:443", a);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].name, "relay.example:443");
  // The pin is the hex of the whole public identity, 1604 bytes as two digits each.
  EXPECT_EQ(pinned[0].pin.size(), 3208u);
  EXPECT_EQ(pinned[0].pin, pinOf(a));
  EXPECT_TRUE(std::all_of(pinned[0].pin.begin(), pinned[0].pin.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(fingerprintOfHex(pinned[0].pin), a.Fingerprint());

  auto again = store.CheckOrPin("relay.example:443", a);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // A repeated match must not fire the callback again, or a caller that saves pins would save this
  // one twice.
  EXPECT_EQ(pinned.size(), 1u);
}

TEST_F(PinStoreTest, ChangedKEMIsRefusedAndThePinStays) {
  ASSERT_TRUE(store.CheckOrPin("room", a).ok());
  // Keeps the signing key and swaps only the KEM key. The pin covers both, so half a match is
  // still a change.
  const PublicIdentity kemOnly{a.Sign, b.KEM};
  auto changed = store.CheckOrPin("room", kemOnly);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().Message(), changedText("\"room\"", a.Fingerprint(), kemOnly.Fingerprint()));
  EXPECT_EQ(pinned.size(), 1u);

  // The refused identity must not have replaced the pin, so the first one still matches and is no
  // first use.
  auto original = store.CheckOrPin("room", a);
  ASSERT_TRUE(original.ok());
  EXPECT_FALSE(*original);
}

TEST_F(PinStoreTest, NamesArePinnedIndependently) {
  EXPECT_TRUE(created(store.CheckOrPin("one", a)));
  EXPECT_TRUE(created(store.CheckOrPin("two", a)));
  EXPECT_TRUE(created(store.CheckOrPin("three", b)));
  EXPECT_EQ(pinned.size(), 3u);
  // The identity is already known under two other names, but that does not count for this one.
  EXPECT_FALSE(store.CheckOrPin("three", a).ok());
}

TEST_F(PinStoreTest, RefusalsTouchNothing) {
  PublicIdentity shortSign = a;
  shortSign.Sign.pop_back();
  // The name is checked before the identity, which the case with both faults shows.
  const struct {
    const char* name;
    std::string storeName;
    PublicIdentity identity;
    qm::Error want;
  } cases[] = {
      {"empty name", "", a, ErrEmptyTrustStoreName()},
      {"empty name beats invalid identity", "", PublicIdentity{}, ErrEmptyTrustStoreName()},
      {"sign of 31 bytes", "room", shortSign, ErrInvalidPeerKeyMaterial()},
      {"empty identity", "room", PublicIdentity{}, ErrInvalidPeerKeyMaterial()},
  };
  for (const auto& c : cases) {
    auto got = store.CheckOrPin(c.storeName, c.identity);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
  EXPECT_EQ(ErrEmptyTrustStoreName().Message(), "securechannel: empty trust store name");
  EXPECT_TRUE(pinned.empty());
  // Nothing was stored under "room": the first real check is a first use.
  EXPECT_TRUE(created(store.CheckOrPin("room", a)));
}

TEST_F(PinStoreTest, LoadedPinsAreTakenAsGiven) {
  std::string upper = pinOf(a);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  // Load does not validate the text it is given. The "odd" entry lacks its first digit and so has
  // an uneven number of digits.
  store.Load({{"upper", upper}, {"zz", "zz"}, {"good", pinOf(a)}, {"odd", pinOf(a).substr(1)}});

  // Uppercase never matches, yet decodes to the same fingerprint.
  auto up = store.CheckOrPin("upper", a);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Message(), changedText("\"upper\"", a.Fingerprint(), a.Fingerprint()));

  // An unreadable pin still counts as a pin: the check refuses and does not fall back to first
  // use.
  for (const char* name : {"zz", "odd"}) {
    auto bad = store.CheckOrPin(name, a);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().Message(),
              changedText("\"" + std::string(name) + "\"", "unparseable-pin", a.Fingerprint()));
  }

  auto good = store.CheckOrPin("good", a);
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(*good);
  // Neither loading nor matching a loaded pin calls OnPin.
  EXPECT_TRUE(pinned.empty());
}

TEST_F(PinStoreTest, LoadForgetsNamesNotGiven) {
  ASSERT_TRUE(created(store.CheckOrPin("kept", a)));
  ASSERT_TRUE(created(store.CheckOrPin("dropped", a)));
  // Load replaces the whole set and does not merge, so "dropped" can then be pinned to another
  // identity.
  store.Load({{"kept", pinOf(a)}});
  EXPECT_FALSE(created(store.CheckOrPin("kept", a)));
  auto fresh = store.CheckOrPin("dropped", b);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);
  store.Load({});
  EXPECT_TRUE(created(store.CheckOrPin("kept", b)));
}

TEST_F(PinStoreTest, NameIsQuotedWithEscapes) {
  // The quote, backslash and line feed must come out escaped, which keeps the message on one line.
  const std::string name = "say \"hi\"\\\n";
  ASSERT_TRUE(store.CheckOrPin(name, a).ok());
  auto got = store.CheckOrPin(name, b);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), changedText("\"say \\\"hi\\\"\\\\\\n\"", a.Fingerprint(), b.Fingerprint()));
}

TEST(FingerprintOfHexTest, Cases) {
  const PublicIdentity a = publicFrom(3);
  const std::string pin = pinOf(a);
  PublicIdentity invalid = a;
  // Cuts one byte off the KEM key, so its pin is proper hex of the wrong length. Adding "00" to a
  // good pin tests the same from the other side.
  invalid.KEM.pop_back();
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {pin, a.Fingerprint()},
      {"", "unparseable-pin"},
      {"zz", "unparseable-pin"},
      {pin + "0", "unparseable-pin"},
      {pin + "00", "unparseable-pin"},
      {pinOf(invalid), "unparseable-pin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprintOfHex(c.text), c.want);
  }
}

TEST(NewMemoryPinStoreTest, StartsEmptyWithoutCallback) {
  auto store = NewMemoryPinStore();
  // With no callback set, a first use must still succeed.
  EXPECT_FALSE(store->OnPin);
  PinStore& iface = *store;
  EXPECT_TRUE(created(iface.CheckOrPin("n", publicFrom(4))));
}

}  // namespace
}  // namespace securechannel
