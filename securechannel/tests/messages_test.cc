// Handshake messages: line sizes, the capped line reader, strict decoding, base64, acceptance rules, field lists.
#include "securechannel/messages.h"

#include <gtest/gtest.h>

namespace securechannel {
namespace {

// Checks the handshake messages step by step: records become JSON lines, a capped reader cuts
// lines out of a byte stream, a strict decoder turns them back into records, and the accept
// functions check header, base64 and key lengths in a fixed order. The good* builders give records
// with the right lengths, which the tests then edit and compare against whole error texts, so a
// change of wording fails here too. Length-prefixed field lists come last. The tests share no
// state and can run in any order.
std::string b64Of(size_t n, uint8_t fill = 0xab) { return b64(Bytes(n, fill)); }

// With position 0, rfind can match only at the very start, so it tests the prefix without
// searching the rest of the string.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The builders use filler bytes, not real keys. That is enough because acceptance looks at the
// header, the base64 and the decoded lengths, and does no cryptography on the contents.
msgClient1 goodC1() { return {"c1", 3, b64Of(32), b64Of(1568)}; }
msgServer1 goodS1() { return {"s1", 3, b64Of(32), b64Of(1568), b64Of(Server1PlaintextSize + 32)}; }
msgClient2 goodC2() { return {"c2", b64Of(Client2PlaintextSize + 32)}; }
msgServer2 goodS2() { return {"s2", b64Of(KEMCiphertextSize + 32)}; }

TEST(MessagesTest, CorrectLinesHaveTheirFixedLengths) {
  // Lengths before the line feed.
  const auto c1 = encodeJSONLine(goodC1());
  const auto s1 = encodeJSONLine(goodS1());
  const auto c2 = encodeJSONLine(goodC2());
  const auto s2 = encodeJSONLine(goodS2());
  ASSERT_TRUE(c1.ok() && s1.ok() && c2.ok() && s2.ok());
  // For c1, 32 bytes become 44 base64 characters and 1568 become 2092. With 33 characters of JSON
  // around them that makes 2169, and the line feed adds one.
  EXPECT_EQ(c1->size(), 2169u + 1);
  EXPECT_EQ(s1->size(), 4458u + 1);
  EXPECT_EQ(c2->size(), 4395u + 1);
  EXPECT_EQ(s2->size(), 2155u + 1);
  for (const auto* line : {&c1.value(), &s1.value(), &c2.value(), &s2.value()}) {
    EXPECT_EQ(line->back(), '\n');
    // The first line feed must also be the last byte. One inside the JSON would make LineReader
    // end the line early.
    EXPECT_EQ(line->find('\n'), line->size() - 1);
    EXPECT_EQ(line->find(' '), std::string::npos);
  }
}

TEST(MessagesTest, EncodingIsCompactOrderedAndComplete) {
  // Members keep a fixed order and are written even when empty or zero. The last case shows that a
  // line feed inside a value is escaped, so it can't break the framing.
  const struct {
    qm::Result<std::string> got;
    const char* want;
  } cases[] = {
      {encodeJSONLine(msgClient1{"c1", 3, "AA==", ""}), "{\"t\":\"c1\",\"v\":3,\"ce\":\"AA==\",\"cek\":\"\"}\n"},
      {encodeJSONLine(msgServer1{"s1", 3, "a", "b", "c"}),
       "{\"t\":\"s1\",\"v\":3,\"se\":\"a\",\"cte\":\"b\",\"enc\":\"c\"}\n"},
      {encodeJSONLine(msgServer1{}), "{\"t\":\"\",\"v\":0,\"se\":\"\",\"cte\":\"\",\"enc\":\"\"}\n"},
      {encodeJSONLine(msgClient2{"c2", "x/+="}), "{\"t\":\"c2\",\"enc\":\"x/+=\"}\n"},
      {encodeJSONLine(msgServer2{"s2", ""}), "{\"t\":\"s2\",\"enc\":\"\"}\n"},
      {encodeJSONLine(msgClient2{"a\"b\n", ""}), "{\"t\":\"a\\\"b\\n\",\"enc\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok());
    EXPECT_EQ(c.got.value(), c.want);
  }
}

TEST(MessagesTest, EncodedLinesDecodeBack) {
  const auto s1 = goodS1();
  auto line = encodeJSONLine(s1);
  ASSERT_TRUE(line.ok());
  std::string_view body(*line);
  // Drops the line feed, so the decoder sees the same text that LineReader::line() would give it.
  body.remove_suffix(1);
  msgServer1 got;
  ASSERT_TRUE(decodeJSONLine(body, got).ok());
  EXPECT_EQ(got.T, s1.T);
  EXPECT_EQ(got.V, s1.V);
  EXPECT_EQ(got.Se, s1.Se);
  EXPECT_EQ(got.Cte, s1.Cte);
  EXPECT_EQ(got.Enc, s1.Enc);
  ASSERT_TRUE(acceptServer1(got).ok());
}

TEST(LineReaderTest, CapBoundary) {
  // Exactly max bytes then a line feed: accepted.
  LineReader atCap;
  for (size_t i = 0; i < MaxHandshakeLine; i++) {
    ASSERT_EQ(atCap.push('a'), LineReader::Status::More);
  }
  // The line feed does not count towards the cap and is not part of line().
  EXPECT_EQ(atCap.push('\n'), LineReader::Status::Line);
  EXPECT_EQ(atCap.line().size(), MaxHandshakeLine);

  // The byte after max fails at once, with no line feed in sight.
  LineReader over;
  const std::string big(MaxHandshakeLine + 100, 'a');
  const size_t used = over.feed({reinterpret_cast<const uint8_t*>(big.data()), big.size()});
  EXPECT_EQ(over.status(), LineReader::Status::TooLong);
  // The byte that breaks the cap counts as consumed, and the 99 after it are left unread. Failing
  // there keeps a peer that sends no line feed from growing the buffer.
  EXPECT_EQ(used, MaxHandshakeLine + 1);
  EXPECT_EQ(ErrHandshakeTooLarge().Message(), "securechannel: handshake message exceeds size limit");
}

TEST(LineReaderTest, StopsAfterTheLineFeedAndKeepsCarriageReturns) {
  const std::string stream = "{\"t\":\"c2\"}\r\nNEXT";
  LineReader lr(64);
  // The JSON takes 10 bytes, then come the carriage return and the line feed, so feed() reports 12
  // bytes used.
  const size_t used = lr.feed({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
  EXPECT_EQ(lr.status(), LineReader::Status::Line);
  EXPECT_EQ(used, stream.find('\n') + 1);  // "NEXT" stays with the caller
  EXPECT_EQ(lr.line(), "{\"t\":\"c2\"}\r");
  msgClient2 m;
  EXPECT_TRUE(decodeJSONLine(lr.line(), m).ok());  // \r is JSON white space
  EXPECT_EQ(m.T, "c2");

  // A small cap counts the same way: max bytes fit, max+1 do not.
  LineReader tiny(2);
  EXPECT_EQ(tiny.push('a'), LineReader::Status::More);
  EXPECT_EQ(tiny.push('b'), LineReader::Status::More);
  EXPECT_EQ(tiny.push('c'), LineReader::Status::TooLong);
  // A cap of zero still allows the empty line, since only bytes before the line feed are counted.
  LineReader empty(0);
  EXPECT_EQ(empty.push('\n'), LineReader::Status::Line);
  EXPECT_EQ(empty.line(), "");
}

TEST(MessagesTest, StreamErrorsAreWrapped) {
  const qm::Error eof = qm::Error::New("EOF");
  const struct {
    qm::Error got;
    const char* want;
  } cases[] = {
      {readingError(eof), "securechannel: reading handshake: EOF"},
      {writingError(eof), "securechannel: writing handshake: EOF"},
      {flushingError(eof), "securechannel: flushing handshake: EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Message(), c.want);
    // Wrapping must keep the cause reachable, so that callers can still test for a particular
    // stream error through Is().
    EXPECT_TRUE(c.got.Is(eof));
  }
}

TEST(StrictDecodingTest, RefusedLines) {
  // The table covers values that are not objects, broken syntax, unknown or wrongly cased member
  // names, and wrong value types. Numbers must be written as plain integers: 3.0 and 1e2 are
  // refused although their values are whole, and 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "[{\"t\":\"c1\"}]",
      "\"c1\"",
      "3",
      "true",
      "{",
      "{\"t\":\"c1\",}",
      "{\"x\":1}",
      "{\"t\":\"c1\",\"v\":3,\"ce\":\"\",\"cek\":\"\",\"x\":null}",
      "{\"T\":\"c1\"}",
      "{\"enc\":\"\"}",  // not a member of c1
      "{\"v\":\"3\"}",
      "{\"v\":3.5}",
      "{\"v\":3.0}",
      "{\"v\":1e2}",
      "{\"v\":9223372036854775808}",
      "{\"v\":true}",
      "{\"t\":1}",
      "{\"t\":[]}",
      "{\"ce\":{}}",
      "{\"t\":\"c1\" \"v\":3}",
  };
  for (const char* line : cases) {
    msgClient1 m;
    const qm::Error err = decodeJSONLine(line, m);
    ASSERT_FALSE(err.ok()) << line;
    EXPECT_TRUE(startsWith(err.Message(), "securechannel: malformed handshake message: ")) << err.Message();
    // The parser's own error must stay attached as the cause, beside the common prefix.
    EXPECT_FALSE(err.Unwrap().ok());
  }
  // Records without "v" refuse it.
  msgClient2 c2;
  // Each record type has its own set of members, so a name that is valid in c1 or s1 is still
  // unknown here.
  EXPECT_FALSE(decodeJSONLine("{\"t\":\"c2\",\"v\":3,\"enc\":\"\"}", c2).ok());
  msgServer2 s2;
  EXPECT_FALSE(decodeJSONLine("{\"t\":\"s2\",\"enc\":\"\",\"cte\":\"\"}", s2).ok());
}

TEST(StrictDecodingTest, AcceptedLines) {
  msgClient1 m;
  // Decoding stops after the first complete JSON value, and what follows on the line is ignored.
  ASSERT_TRUE(decodeJSONLine("{\"t\":\"c1\",\"v\":3,\"ce\":\"A\",\"cek\":\"B\"} trailing ]] garbage", m).ok());
  EXPECT_EQ(m.T, "c1");
  EXPECT_EQ(m.V, 3);
  EXPECT_EQ(m.Ce, "A");
  EXPECT_EQ(m.Cek, "B");

  msgClient1 allNull;
  // A bare null is accepted and leaves the record at its defaults. It is the accept functions that
  // then refuse the empty type.
  ASSERT_TRUE(decodeJSONLine("null", allNull).ok());
  EXPECT_EQ(allNull.T, "");
  EXPECT_EQ(allNull.V, 0);

  msgServer1 nullMembers;
  // A null member counts as absent, whatever type the member has.
  ASSERT_TRUE(decodeJSONLine(" {\"t\":null,\"v\":null,\"enc\":null}\t", nullMembers).ok());
  EXPECT_EQ(nullMembers.T, "");
  EXPECT_EQ(nullMembers.V, 0);

  msgServer1 negative;
  // The decoder checks only that the version is an integer. Whether it is the right one is left to
  // acceptance.
  ASSERT_TRUE(decodeJSONLine("{\"v\":-2}", negative).ok());
  EXPECT_EQ(negative.V, -2);

  msgClient2 escaped;
  ASSERT_TRUE(decodeJSONLine("{\"t\":\"c\\u0032\"}{\"t\":\"x\"}", escaped).ok());
  EXPECT_EQ(escaped.T, "c2");
}

TEST(StrictDecodingTest, DeepNestingFailsCleanly) {
  // A line full of opening brackets is the deepest nesting the cap lets through. The parser must
  // return an error for it and not run out of stack.
  const std::string deep(MaxHandshakeLine, '[');
  msgServer2 m;
  EXPECT_FALSE(decodeJSONLine(deep, m).ok());
  // The same depth inside a known member, to reach the path that handles a member's value. The
  // 5-byte opening keeps the total below the cap.
  const std::string deepValue = "{\"t\":" + std::string(MaxHandshakeLine - 10, '[');
  EXPECT_FALSE(decodeJSONLine(deepValue, m).ok());
}

TEST(Base64Test, RoundTripAndStrictness) {
  // Lengths 0 to 7 cover each remainder modulo 3, and so no padding, one and two padding
  // characters.
  for (size_t n = 0; n < 8; n++) {
    Bytes data(n);
    for (size_t i = 0; i < n; i++) {
      data[i] = static_cast<uint8_t>(0xf0 + i * 37);
    }
    auto back = base64Decode(b64(data));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
  }
  // The bits of fb ff split into 62, 63 and 60, which gives both characters that differ between
  // the standard and the URL-safe alphabet.
  EXPECT_EQ(b64(Bytes{0xfb, 0xff}), "+/8=");

  // The offset is that of the offending character, as in "AA-_" at 2. Text that runs out inside a
  // group of four reports the start of that group, so "AAA" gives 0 and "AAAAA" gives 4. Line
  // breaks are not skipped.
  const struct {
    const char* text;
    size_t at;
  } bad[] = {
      {"AAA", 0},  {"AA", 0},      {"A", 0},       {"AAAAA", 4},   {"AA=A", 2},  {"A===", 1},
      {"=AAA", 0}, {"AA==AAAA", 2}, {"AAAA====", 4}, {" AAA", 0},   {"AA\nA", 2}, {"AA-_", 2},
      {"AAA\r", 3}, {"AB=", 2},
  };
  for (const auto& c : bad) {
    auto got = base64Decode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
}

TEST(Base64Test, DecodeB64ErrorTexts) {
  // The text is valid base64, so the length check is what refuses it, and the message gives the
  // decoded length.
  auto shortKey = decodeB64(b64Of(31), 32, "client ephemeral key");
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().Message(), "securechannel: client ephemeral key has length 31, want 32");

  auto notB64 = decodeB64("not base64!", 32, "client ephemeral key");
  ASSERT_FALSE(notB64.ok());
  // Byte 3 is the space after "not". The label passed in by the caller names the field in both
  // kinds of message.
  EXPECT_EQ(notB64.error().Message(),
            "securechannel: client ephemeral key is not valid base64: illegal base64 data at input byte 3");
  EXPECT_FALSE(notB64.error().Unwrap().ok());

  auto good = decodeB64(b64Of(32, 7), 32, "x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, Bytes(32, 7));
}

TEST(AcceptanceTest, RulesInOrder) {
  // Starts from a valid message, applies one edit and returns the refusal text. The error is read
  // without testing for success, so an edit must make the message unacceptable.
  auto c1 = [](auto edit) {
    msgClient1 m = goodC1();
    edit(m);
    return acceptClient1(m).error().Message();
  };
  auto s1 = [](auto edit) {
    msgServer1 m = goodS1();
    edit(m);
    return acceptServer1(m).error().Message();
  };
  // Cases with two faults pin down the order: a wrong version is reported before a bad key, and ce
  // before cek. Received types are quoted with escapes. A bad "enc" is reported without the byte
  // offset that the key fields give.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {c1([](msgClient1& m) { m.T = "c2"; }), "securechannel: unexpected c1 (t=\"c2\" v=3)"},
      {c1([](msgClient1& m) { m.V = 2; m.Ce = "!"; }), "securechannel: unexpected c1 (t=\"c1\" v=2)"},
      {c1([](msgClient1& m) { m.Ce = b64Of(31); }), "securechannel: client ephemeral key has length 31, want 32"},
      {c1([](msgClient1& m) { m.Ce = "AAA"; m.Cek = ""; }),
       "securechannel: client ephemeral key is not valid base64: illegal base64 data at input byte 0"},
      {c1([](msgClient1& m) { m.Cek = b64Of(1567); }),
       "securechannel: client ephemeral KEM key has length 1567, want 1568"},
      {c1([](msgClient1& m) { m.Cek = ""; }), "securechannel: client ephemeral KEM key has length 0, want 1568"},
      {s1([](msgServer1& m) { m.V = 2; }), "securechannel: unexpected s1 (t=\"s1\" v=2)"},
      {s1([](msgServer1& m) { m.V = 0; }), "securechannel: unexpected s1 (t=\"s1\" v=0)"},
      {s1([](msgServer1& m) { m.T = "a\"b"; }), "securechannel: unexpected s1 (t=\"a\\\"b\" v=3)"},
      {s1([](msgServer1& m) { m.Se = b64Of(33); }), "securechannel: server ephemeral key has length 33, want 32"},
      {s1([](msgServer1& m) { m.Cte = "%%%%"; }),
       "securechannel: server KEM ciphertext is not valid base64: illegal base64 data at input byte 0"},
      {s1([](msgServer1& m) { m.Enc = "abc"; }), "securechannel: s1.enc is not valid base64"},
      {acceptClient2(msgClient2{"c1", ""}).error().Message(), "securechannel: expected c2, got \"c1\""},
      {acceptClient2(msgClient2{"c2", "?"}).error().Message(), "securechannel: c2.enc is not valid base64"},
      {acceptServer2(msgServer2{"", "AAAA"}).error().Message(), "securechannel: expected s2, got \"\""},
      {acceptServer2(msgServer2{"s2", "AAAA="}).error().Message(), "securechannel: s2.enc is not valid base64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }

  // An s1 line without "v" reads as v=0.
  msgServer1 noV;
  ASSERT_TRUE(decodeJSONLine("{\"t\":\"s1\",\"se\":\"\",\"cte\":\"\",\"enc\":\"\"}", noV).ok());
  EXPECT_EQ(acceptServer1(noV).error().Message(), "securechannel: unexpected s1 (t=\"s1\" v=0)");

  // "enc" sizes are not enforced when decoding; empty is valid base64.
  auto s2 = acceptServer2(msgServer2{"s2", ""});
  ASSERT_TRUE(s2.ok());
  EXPECT_TRUE(s2->empty());
  auto c1ok = acceptClient1(goodC1());
  ASSERT_TRUE(c1ok.ok());
  EXPECT_EQ(c1ok->ce, Bytes(32, 0xab));
  EXPECT_EQ(c1ok->cek.size(), 1568u);
}

TEST(FieldListTest, ConcatLayout) {
  const Bytes a{1, 2, 3};
  const Bytes empty;
  // Each field is a 4-byte big-endian length followed by its bytes. An empty field still writes
  // its four zero bytes, which keeps the number of fields recoverable.
  EXPECT_EQ(concatFields({a, empty}), (Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(concatFields({}), Bytes{});
  // 300 is 0x012c, so the last two length bytes are 01 and 2c. This fails if the byte order is
  // reversed.
  EXPECT_EQ(concatFields({Bytes(300, 9)})[2], 0x01);
  EXPECT_EQ(concatFields({Bytes(300, 9)})[3], 0x2c);
}

TEST(FieldListTest, SplitCases) {
  const Bytes two = concatFields({Bytes{1, 2}, Bytes{3}});
  auto extra = two;
  extra.push_back(0);
  // The input must hold exactly n fields with nothing left over. A length must be checked against
  // the bytes that remain, as the ffffffff case claims far more than the single byte present.
  const struct {
    const char* name;
    Bytes input;
    size_t n;
  } bad[] = {
      {"empty input", {}, 2},
      {"one extra byte", extra, 2},
      {"length 1 without the byte", {0, 0, 0, 1}, 1},
      {"short length prefix", {0, 0, 0}, 1},
      {"too few fields", concatFields({Bytes{1}}), 2},
      {"too many fields", two, 1},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 1}, 1},
      {"anything for zero fields", {0, 0, 0, 0}, 0},
  };
  for (const auto& c : bad) {
    auto got = splitFields(c.input, c.n);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), ErrInvalidPeerKeyMaterial()) << c.name;
  }

  auto ok = splitFields(two, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<Bytes>{{1, 2}, {3}}));
  auto empties = splitFields(concatFields({Bytes{}, Bytes{}, Bytes{}}), 3);
  ASSERT_TRUE(empties.ok());
  EXPECT_EQ(*empties, (std::vector<Bytes>(3)));
  // Zero fields match only empty input.
  EXPECT_TRUE(splitFields({}, 0).ok());

  // These sizes are the ones splitClient2 accepts, in this order: identity, signature, ciphertext.
  auto c2 = splitClient2(concatFields({Bytes(1604, 1), Bytes(64, 2), Bytes(1568, 3)}));
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c2->idC, Bytes(1604, 1));
  EXPECT_EQ(c2->sigC, Bytes(64, 2));
  EXPECT_EQ(c2->cts, Bytes(1568, 3));
  EXPECT_EQ(splitClient2(two).error(), ErrInvalidPeerKeyMaterial());
}

}  // namespace
}  // namespace securechannel
