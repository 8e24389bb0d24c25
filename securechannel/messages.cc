// The handshake messages' JSON line codec, strict base64, acceptance rules and field lists.
#include "securechannel/messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "common/format.h"

namespace securechannel {

namespace {

// Converts handshake messages between records and JSON lines, checks what a peer sent, and packs
// byte fields into one buffer and back. On the way in, LineReader gathers a line, decodeJSONLine
// fills a record from it, and the matching accept function checks its type and turns its base64
// text into bytes. Decoding settles only the JSON shape, so a record's contents should not be used
// before the accept step. splitFields undoes concatFields and insists on the exact number of
// fields. Only LineReader carries state from one call to the next.
constexpr std::string_view kMalformedPrefix = "securechannel: malformed handshake message";
constexpr std::string_view kEncodingPrefix = "securechannel: encoding handshake message";

// ---- encoding -------------------------------------------------------------

qm::Result<std::string> finishLine(const nlohmann::ordered_json& j) {
  try {
    // Compact (no spaces), members in insertion order. Text that is not UTF-8
    // is replaced rather than refused, as the peer's decoder would read it.
    std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The newline is what LineReader stops at. JSON escapes newlines inside strings, so this is
    // the only raw one in the line.
    line.push_back('\n');
    return line;
  } catch (const std::exception& e) {
    return qm::Error::Wrap(kEncodingPrefix, qm::Error::New(e.what()));
  }
}

// ---- strict decoding ------------------------------------------------------

// One record field a JSON key may fill: exactly one of str and num is set.
struct Member {
  std::string_view key;
  // Both pointers refer to fields of the caller's record, which must outlive the decodeInto call.
  std::string* str = nullptr;
  int64_t* num = nullptr;
};

qm::Error malformed(const std::string& why) { return qm::Error::Wrap(kMalformedPrefix, qm::Error::New(why)); }

const char* jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

// Parses the whole value first, then copies each member into the record field registered under
// exactly that key. A key absent from the line leaves its field as it was. Fields can already have
// been written when a later member fails, so the record should be dropped on error. If a key is
// repeated, the last value is the one kept.
qm::Error decodeInto(std::string_view line, std::string_view record, std::initializer_list<Member> members) {
  nlohmann::json j;
  try {
    // A non-strict parse reads the first JSON value only and leaves what
    // follows unread, which is exactly the "rest of the line is not examined"
    // rule. It reads the text in place: a stream would link the iostream and
    // locale machinery into the browser module for this one call.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(j, /*allow_exceptions_=*/true);
    nlohmann::json::sax_parse(line.begin(), line.end(), &dom, nlohmann::json::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception& e) {
    return malformed(e.what());
  }
  // A bare null is taken as a record with no members: nothing is assigned and no error is
  // returned, which leaves the refusal to the accept step.
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return malformed("json: cannot decode " + std::string(jsonTypeName(j)) + " into " + std::string(record));
  }
  for (const auto& [key, value] : j.items()) {
    const Member* target = nullptr;
    for (const Member& m : members) {
      // The match is case-sensitive, so "T" is an unknown field where "t" is expected.
      if (m.key == key) {
        target = &m;
        break;
      }
    }
    if (target == nullptr) {
      return malformed("json: unknown field " + qm::Quote(key));
    }
    // A null member counts as absent. This comes after the key lookup, so an unknown key is
    // refused even when its value is null.
    if (value.is_null()) {
      continue;
    }
    if (target->str != nullptr) {
      if (!value.is_string()) {
        return malformed("json: cannot decode " + std::string(jsonTypeName(value)) + " into " +
                         std::string(record) + "." + key + " of type string");
      }
      *target->str = value.get<std::string>();
      continue;
    }
    // The parser stores non-negative integers as unsigned, so those above the signed maximum must
    // be caught here: 9223372036854775807 fits, while 9223372036854775808 would turn negative in
    // the conversion. A value written as 1.0 is a float and is refused as well.
    const bool fits = value.is_number_integer() &&
                      (!value.is_number_unsigned() ||
                       value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!fits) {
      // For numbers the message quotes the value itself, since the type name alone would not show
      // why it does not fit.
      const std::string what = value.is_number() ? "number " + value.dump() : std::string(jsonTypeName(value));
      return malformed("json: cannot decode " + what + " into " + std::string(record) + "." + key + " of type int");
    }
    *target->num = value.get<int64_t>();
  }
  return {};
}

// ---- base64 ---------------------------------------------------------------

constexpr std::array<int8_t, 256> makeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) {
    // Marks bytes outside the alphabet. Zero cannot serve for that, because it is the value of
    // 'A'.
    v = -1;
  }
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); i++) {
    // The cast keeps the index non-negative where char is signed. The values run from 'A' = 0
    // through 'a' = 26 and '0' = 52 to '/' = 63.
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kBase64Table = makeBase64Table();

qm::Error illegalBase64(size_t at) {
  return qm::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

qm::Error lengthError(std::string_view name, size_t got, size_t want) {
  return qm::Error::New("securechannel: " + std::string(name) + " has length " + std::to_string(got) + ", want " +
                        std::to_string(want));
}

qm::Error unexpectedFirst(std::string_view which, const std::string& t, int64_t v) {
  return qm::Error::New("securechannel: unexpected " + std::string(which) + " (t=" + qm::Quote(t) +
                        " v=" + std::to_string(v) + ")");
}

qm::Error expectedType(std::string_view want, const std::string& t) {
  return qm::Error::New("securechannel: expected " + std::string(want) + ", got " + qm::Quote(t));
}

}  // namespace

// ---- errors ---------------------------------------------------------------

const qm::Error& ErrHandshakeTooLarge() {
  // Created on the first call and shared from then on, so callers can test for this one value.
  static const qm::Error err = qm::Error::New("securechannel: handshake message exceeds size limit");
  return err;
}

const qm::Error& ErrServerKEMCiphertextLength() {
  static const qm::Error err = qm::Error::New("securechannel: server KEM ciphertext to client has wrong length");
  return err;
}

qm::Error readingError(const qm::Error& streamErr) {
  return qm::Error::Wrap("securechannel: reading handshake", streamErr);
}
qm::Error writingError(const qm::Error& streamErr) {
  return qm::Error::Wrap("securechannel: writing handshake", streamErr);
}
qm::Error flushingError(const qm::Error& streamErr) {
  return qm::Error::Wrap("securechannel: flushing handshake", streamErr);
}

// ---- records --------------------------------------------------------------

qm::Result<std::string> encodeJSONLine(const msgClient1& m) {
  // The ordered type keeps the members in the order assigned below; the plain json type would sort
  // them as ce, cek, t, v.
  nlohmann::ordered_json j;
  j["t"] = m.T;
  j["v"] = m.V;
  j["ce"] = m.Ce;
  j["cek"] = m.Cek;
  return finishLine(j);
}

qm::Result<std::string> encodeJSONLine(const msgServer1& m) {
  nlohmann::ordered_json j;
  j["t"] = m.T;
  j["v"] = m.V;
  j["se"] = m.Se;
  j["cte"] = m.Cte;
  j["enc"] = m.Enc;
  return finishLine(j);
}

qm::Result<std::string> encodeJSONLine(const msgClient2& m) {
  nlohmann::ordered_json j;
  j["t"] = m.T;
  j["enc"] = m.Enc;
  return finishLine(j);
}

qm::Result<std::string> encodeJSONLine(const msgServer2& m) {
  nlohmann::ordered_json j;
  j["t"] = m.T;
  j["enc"] = m.Enc;
  return finishLine(j);
}

qm::Error decodeJSONLine(std::string_view line, msgClient1& m) {
  // For v the string slot is nullptr and the third slot points at the number, which makes
  // decodeInto take its integer branch.
  return decodeInto(line, "msgClient1", {{"t", &m.T}, {"v", nullptr, &m.V}, {"ce", &m.Ce}, {"cek", &m.Cek}});
}

qm::Error decodeJSONLine(std::string_view line, msgServer1& m) {
  return decodeInto(line, "msgServer1",
                    {{"t", &m.T}, {"v", nullptr, &m.V}, {"se", &m.Se}, {"cte", &m.Cte}, {"enc", &m.Enc}});
}

qm::Error decodeJSONLine(std::string_view line, msgClient2& m) {
  return decodeInto(line, "msgClient2", {{"t", &m.T}, {"enc", &m.Enc}});
}

qm::Error decodeJSONLine(std::string_view line, msgServer2& m) {
  return decodeInto(line, "msgServer2", {{"t", &m.T}, {"enc", &m.Enc}});
}

// ---- line assembly --------------------------------------------------------

LineReader::LineReader(size_t max) : max_(max) { line_.reserve(256); }

LineReader::Status LineReader::push(uint8_t b) {
  // Line and TooLong are final: later bytes are ignored and the same status is returned.
  if (status_ != Status::More) {
    return status_;
  }
  // The newline ends the line without being stored, so it does not count towards max_.
  if (b == '\n') {
    status_ = Status::Line;
    return status_;
  }
  line_.push_back(static_cast<char>(b));
  // Tested after the byte is stored, so a line of exactly max_ characters is accepted. With max_ =
  // 4, "abcd" followed by a newline is a Line, while a fifth character gives TooLong.
  if (line_.size() > max_) {
    status_ = Status::TooLong;
  }
  return status_;
}

size_t LineReader::feed(std::span<const uint8_t> in) {
  size_t used = 0;
  // Stops right after the newline, and the return value tells the caller where the unread bytes
  // begin: for "ab\ncd" it is 3, with "cd" left over.
  while (status_ == Status::More && used < in.size()) {
    push(in[used]);
    used++;
  }
  return used;
}

// ---- base64 ---------------------------------------------------------------

std::string b64(std::span<const uint8_t> bytes) { return Botan::base64_encode(bytes); }

qm::Result<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  // Groups must be complete, so unpadded text is refused. "QUJDR" has only valid characters and
  // reports byte 4, where its incomplete group starts; "QQ=" reports byte 2, as '=' is not in the
  // alphabet table.
  if (text.size() % 4 != 0) {
    // Report the first byte that is not in the alphabet if there is one,
    // otherwise where the incomplete group starts.
    for (size_t i = 0; i < text.size(); i++) {
      if (kBase64Table[static_cast<uint8_t>(text[i])] < 0) {
        return illegalBase64(i);
      }
    }
    return illegalBase64(text.size() - text.size() % 4);
  }
  // An upper bound: each padding character makes the result one byte shorter.
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Gathers four 6-bit values into 24 bits. For "QUI=" the values 16, 20, 8 and a padding zero
    // give 0x414200, from which the bytes 0x41 and 0x42 are written.
    uint32_t acc = 0;
    size_t pad = 0;
    for (size_t k = 0; k < 4; k++) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2 || (k == 2 && text[i + 3] != '=')) {
          return illegalBase64(i + k);
        }
        pad++;
        // Padding still shifts, so the data bits end up in the same positions as in a full group.
        acc <<= 6;
        continue;
      }
      const int8_t v = kBase64Table[static_cast<uint8_t>(c)];
      if (v < 0) {
        return illegalBase64(i + k);
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    // One padding character leaves two bytes in the group, two leave one.
    if (pad < 2) {
      out.push_back(static_cast<uint8_t>(acc >> 8));
    }
    if (pad < 1) {
      out.push_back(static_cast<uint8_t>(acc));
    }
  }
  return out;
}

qm::Result<Bytes> decodeB64(std::string_view text, size_t want, std::string_view name) {
  auto decoded = base64Decode(text);
  if (!decoded.ok()) {
    return qm::Error::Wrap("securechannel: " + std::string(name) + " is not valid base64", decoded.error());
  }
  // The length is compared after decoding, so want counts raw bytes, not characters. A caller that
  // gets a value can rely on its exact size.
  if (decoded->size() != want) {
    return lengthError(name, decoded->size(), want);
  }
  return decoded;
}

// ---- acceptance rules -----------------------------------------------------

qm::Result<Client1Values> acceptClient1(const msgClient1& m) {
  // Type and version are tested before any decoding, so a message of another kind is reported as
  // such and not as a bad key.
  if (m.T != "c1" || m.V != ProtocolVersion) {
    return unexpectedFirst("c1", m.T, m.V);
  }
  // Fields are checked in this order, and the first bad one decides the error.
  auto ce = decodeB64(m.Ce, X25519PublicSize, "client ephemeral key");
  if (!ce.ok()) {
    return ce.error();
  }
  auto cek = decodeB64(m.Cek, KEMEncapsulationKeySize, "client ephemeral KEM key");
  if (!cek.ok()) {
    return cek.error();
  }
  return Client1Values{std::move(ce).value(), std::move(cek).value()};
}

qm::Result<Server1Values> acceptServer1(const msgServer1& m) {
  if (m.T != "s1" || m.V != ProtocolVersion) {
    return unexpectedFirst("s1", m.T, m.V);
  }
  auto se = decodeB64(m.Se, X25519PublicSize, "server ephemeral key");
  if (!se.ok()) {
    return se.error();
  }
  auto cte = decodeB64(m.Cte, KEMCiphertextSize, "server KEM ciphertext");
  if (!cte.ok()) {
    return cte.error();
  }
  // Unlike the two values above, enc has no fixed length to meet here; opening it and splitting
  // its fields settle whether it is usable. The position of a bad character is left out of the
  // error.
  auto enc = base64Decode(m.Enc);
  if (!enc.ok()) {
    return qm::Error::New("securechannel: s1.enc is not valid base64");
  }
  return Server1Values{std::move(se).value(), std::move(cte).value(), std::move(enc).value()};
}

qm::Result<Bytes> acceptClient2(const msgClient2& m) {
  // This record has no version member, so only the type can be compared.
  if (m.T != "c2") {
    return expectedType("c2", m.T);
  }
  auto enc = base64Decode(m.Enc);
  if (!enc.ok()) {
    return qm::Error::New("securechannel: c2.enc is not valid base64");
  }
  return enc;
}

qm::Result<Bytes> acceptServer2(const msgServer2& m) {
  if (m.T != "s2") {
    return expectedType("s2", m.T);
  }
  // Only the encoding is checked, and the sealed bytes are returned unopened.
  auto enc = base64Decode(m.Enc);
  if (!enc.ok()) {
    return qm::Error::New("securechannel: s2.enc is not valid base64");
  }
  return enc;
}

// ---- field lists ----------------------------------------------------------

Bytes concatFields(std::initializer_list<std::span<const uint8_t>> fields) {
  // A first pass adds up the sizes so that the buffer is allocated once. Fields of 2 and 0 bytes
  // need 4 + 2 + 4 + 0 = 10; an empty field still writes its prefix, so it keeps its place in the
  // list.
  size_t total = 0;
  for (const auto& f : fields) {
    total += 4 + f.size();
  }
  Bytes out;
  out.reserve(total);
  for (const auto& f : fields) {
    const auto n = static_cast<uint32_t>(f.size());
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

qm::Result<std::vector<Bytes>> splitFields(std::span<const uint8_t> b, size_t n) {
  std::vector<Bytes> out;
  // Each field takes at least 4 bytes, so the reservation is bounded by the input as well as by n:
  // 10 bytes of input reserve room for 3 fields at most, however large n is.
  out.reserve(std::min(n, b.size() / 4 + 1));
  while (out.size() < n) {
    if (b.size() < 4) {
      return ErrInvalidPeerKeyMaterial();
    }
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more would reach the sign bit.
    const uint32_t l = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    b = b.subspan(4);
    // Checked against what is there before anything is copied.
    if (b.size() < l) {
      return ErrInvalidPeerKeyMaterial();
    }
    // Copies the field, so the results do not depend on the input buffer afterwards.
    out.emplace_back(b.begin(), b.begin() + l);
    b = b.subspan(l);
  }
  // Leftover bytes mean the list holds more than n fields or trailing data: three fields split
  // with n = 2 end here.
  if (!b.empty()) {
    return ErrInvalidPeerKeyMaterial();
  }
  return out;
}

qm::Result<Client2Fields> splitClient2(std::span<const uint8_t> b) {
  // Success means exactly three entries, which is what makes the fixed indexes below valid.
  auto fields = splitFields(b, 3);
  if (!fields.ok()) {
    return fields.error();
  }
  auto& f = fields.value();
  return Client2Fields{std::move(f[0]), std::move(f[1]), std::move(f[2])};
}

}  // namespace securechannel
