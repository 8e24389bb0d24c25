// Tests of the pin record codec and the relay control message decoder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/control.h"
#include "core/pins.h"

namespace core {
namespace {

// Holds a single record in memory. Tests read and overwrite `item` directly to play another page
// of the origin, and both calls check the key, so a record kept under a different name fails the
// test.
class FakeStorage : public PinStorage {
 public:
  // Empty means nothing was ever stored, which differs from a stored empty text.
  std::optional<std::string> item;
  int writes = 0;
  bool full = false;  // refuses writes, as a full local storage does
  std::optional<std::string> GetItem(std::string_view key) override {
    EXPECT_EQ(key, "korvex.pins");
    return item;
  }
  bool SetItem(std::string_view key, const std::string& value) override {
    EXPECT_EQ(key, "korvex.pins");
    // A refusal leaves both `item` and `writes` untouched, so `writes` counts accepted writes.
    if (full) return false;
    item = value;
    ++writes;
    return true;
  }
};

TEST(PinRecord, DecodeAcceptsObjectsOfTextsOnly) {
  struct Case {
    const char* text;
    // No value means the text is not a record at all, as opposed to a record without pins, which
    // is an empty map.
    std::optional<PinMap> want;
  };
  // One value that is neither text nor null spoils the whole record, even beside a good pin. A
  // null value reads as an empty text, and of two equal names the later wins.
  const Case cases[] = {
      {R"({"room:a":"00","room:b":"11"})", PinMap{{"room:a", "00"}, {"room:b", "11"}}},
      {R"({})", PinMap{}},
      {"null", PinMap{}},
      {R"({"room:a":null})", PinMap{{"room:a", ""}}},
      {R"({"room:a":"1","room:a":"2"})", PinMap{{"room:a", "2"}}},
      {R"({"room:\u003ca":"x"})", PinMap{{"room:<a", "x"}}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"(["room:a"])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"room:a":"ok","room:b":5})", std::nullopt},
      {R"({"room:a":{"x":"y"}})", std::nullopt},
      {R"({"room:a":"x"} trailing)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodePinRecord(c.text), c.want) << c.text;
  }
}

TEST(PinRecord, EncodeIsCompactSortedAndEscapesMarkup) {
  // The names are given out of order. "<" (0x3c) sorts before "a", and "é" comes last and stays
  // raw UTF-8, while the newline and the markup characters are escaped.
  PinMap pins{{"room:b", "22"}, {"room:a", "11"}, {"room:<x>&\"y\"", "q"}, {"room:é\n", "e"}};
  EXPECT_EQ(EncodePinRecord(pins),
            "{\"room:\\u003cx\\u003e\\u0026\\\"y\\\"\":\"q\",\"room:a\":\"11\",\"room:b\":\"22\","
            "\"room:\xc3\xa9\\n\":\"e\"}");
  EXPECT_EQ(EncodePinRecord({}), "{}");
  // Byte order, not locale order: "Z" (0x5a) before "a" (0x61) before "é" (0xc3).
  EXPECT_EQ(EncodePinRecord({{"é", "1"}, {"a", "2"}, {"Z", "3"}}), "{\"Z\":\"3\",\"a\":\"2\",\"\xc3\xa9\":\"1\"}");
  // Not UTF-8: nothing to write.
  EXPECT_EQ(EncodePinRecord({{"room:\xff", "1"}}), std::nullopt);
}

TEST(PinRecord, SavePinRereadsAndMerges) {
  FakeStorage s;
  // A missing record gives no value rather than an empty map, so callers must supply the empty map
  // themselves.
  EXPECT_EQ(loadPins(s), std::nullopt);
  savePin(s, "room:b", "bb");
  EXPECT_EQ(s.item, R"({"room:b":"bb"})");
  // Another page of the origin saved a pin meanwhile: it survives.
  s.item = R"({"room:c":"cc"})";
  savePin(s, "room:a", "aa");
  // "room:b" is gone because the overwrite dropped it: savePin merges into what the storage holds
  // now and remembers nothing from its earlier call.
  EXPECT_EQ(s.item, R"({"room:a":"aa","room:c":"cc"})");
  EXPECT_EQ(loadPins(s), (PinMap{{"room:a", "aa"}, {"room:c", "cc"}}));
  // An equal name is replaced.
  savePin(s, "room:a", "a2");
  EXPECT_EQ(s.item, R"({"room:a":"a2","room:c":"cc"})");
}

TEST(PinRecord, UnreadableRecordIsReplacedByTheNextPin) {
  // Three ways to be unreadable: not JSON, an object with a value of the wrong type, and JSON that
  // is not an object.
  for (const char* bad : {"garbage{", R"({"room:x":1})", "[]"}) {
    FakeStorage s;
    s.item = bad;
    EXPECT_EQ(loadPins(s), std::nullopt) << bad;
    // The save starts from an empty map here, so nothing is salvaged from the bad text, not even
    // the name "room:x".
    savePin(s, "room:a", "aa");
    EXPECT_EQ(s.item, R"({"room:a":"aa"})") << bad;
  }
}

TEST(PinRecord, SavePinSaysWhetherThePinWasStored) {
  FakeStorage s;
  EXPECT_TRUE(savePin(s, "room:a", "aa"));
  s.full = true;
  EXPECT_FALSE(savePin(s, "room:b", "bb"));
  EXPECT_EQ(s.item, R"({"room:a":"aa"})") << "the stored record is left as it was";
  // The storage accepts writes again, so the next refusal can come just from the name.
  s.full = false;
  EXPECT_FALSE(savePin(s, "room:\xff", "cc")) << "a name that cannot be encoded is not written";
  // Three saves, one write: the full storage turned the second away, and the third failed before
  // reaching SetItem.
  EXPECT_EQ(s.writes, 1);
}

TEST(PinRecord, RoomsPinnedInEitherOrderGiveTheSameText) {
  FakeStorage one, two;
  savePin(one, "room:x", "1");
  savePin(one, "room:y", "2");
  savePin(two, "room:y", "2");
  savePin(two, "room:x", "1");
  // Compares the stored texts themselves, not decoded maps, so it depends on the sorted encoding.
  EXPECT_EQ(one.item, two.item);
}

TEST(ControlMessage, Decode) {
  struct Case {
    const char* text;
    bool ok;
    // Left empty for the failing cases, where it is never compared.
    Control want;
  };
  // Field names match in any letter case and unknown fields are skipped. When "type" and "Type"
  // both occur, the value under "type" is kept although it comes first. Absent or null fields stay
  // empty without an error, so a decoded message may still have no type.
  const Case cases[] = {
      {R"({"type":"paired","role":"server"})", true, {"paired", "server", ""}},
      {R"({"type":"error","reason":"room is full"})", true, {"error", "", "room is full"}},
      {R"({"TYPE":"paired","Role":"client","extra":[1,2,{"a":null}]})", true, {"paired", "client", ""}},
      // U+017F folds to "s": "rea\u017fon" names Reason.
      {"{\"rea\xc5\xbfon\":\"x\"}", true, {"", "", "x"}},
      {R"({"type":"b","Type":"a"})", true, {"b", "", ""}},
      {R"({"type":null})", true, {}},
      {"{}", true, {}},
      {"null", true, {}},
      {R"("paired")", false, {}},
      {R"(["paired"])", false, {}},
      {"42", false, {}},
      {R"({"type":5})", false, {}},
      {R"({"role":true,"type":"paired"})", false, {}},
      {"{", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    qm::Result<Control> r = DecodeControl(c.text);
    // Asserted because the fields are read through the result below, which needs a decoded value.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Bad JSON and wrongly typed fields share this one message, so it does not tell them apart.
      EXPECT_EQ(r.error().Message(), "bad relay control message");
      continue;
    }
    EXPECT_EQ(r->Type, c.want.Type) << c.text;
    EXPECT_EQ(r->Role, c.want.Role) << c.text;
    EXPECT_EQ(r->Reason, c.want.Reason) << c.text;
  }
}

}  // namespace
}  // namespace core
