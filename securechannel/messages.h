// The four handshake messages, their one-line JSON codec, base64 members and field lists.
//
// The codec is pure: it never touches a stream. A handshake driver does the
// I/O over its buffered reader and writer like this:
//
//   writeJSONLine(writer, msg):
//     line = encodeJSONLine(msg)            // compact JSON + "\n"; error already wrapped
//     writer.Write(line)  -> on error return writingError(err)
//     writer.Flush()      -> on error return flushingError(err)
//
//   readJSONLine(reader, msg):
//     LineReader lr;                        // cap MaxHandshakeLine
//     while (lr.status() == LineReader::Status::More) {
//       b = reader.ReadByte()  -> on error return readingError(err)
//       lr.push(b)              // or lr.feed(buffered bytes) and consume what it took
//     }
//     if (lr.status() == LineReader::Status::TooLong) return ErrHandshakeTooLarge();
//     return decodeJSONLine(lr.line(), msg);
//
// then applies the message's accept* rules. Bytes after the line feed stay in
// the reader for whoever reads next (the transport channel after s2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "securechannel/identity.h"

namespace securechannel {

inline constexpr int64_t ProtocolVersion = 3;
inline constexpr size_t MaxHandshakeLine = 16384;
inline constexpr size_t X25519PublicSize = 32;

// Sizes of the sealed "enc" members of correct messages (plaintext + 32-byte tag).
inline constexpr size_t Server1PlaintextSize = 4 + PublicIdentitySize + 4 + SignatureSize;  // 1676
inline constexpr size_t Client2PlaintextSize =
    4 + PublicIdentitySize + 4 + SignatureSize + 4 + KEMCiphertextSize;  // 3248

// c1, client to server: "t", "v", "ce", "cek".
struct msgClient1 {
  std::string T;
  int64_t V = 0;
  std::string Ce;
  std::string Cek;
};
// s1, server to client: "t", "v", "se", "cte", "enc".
struct msgServer1 {
  std::string T;
  int64_t V = 0;
  std::string Se;
  std::string Cte;
  std::string Enc;
};
// c2, client to server: "t", "enc".
struct msgClient2 {
  std::string T;
  std::string Enc;
};
// s2, server to client: "t", "enc".
struct msgServer2 {
  std::string T;
  std::string Enc;
};

// Error values of the codec.
const qm::Error& ErrHandshakeTooLarge();  // "securechannel: handshake message exceeds size limit"
// "securechannel: reading handshake: %w" around the stream's error.
qm::Error readingError(const qm::Error& streamErr);
// "securechannel: writing handshake: %w" / "securechannel: flushing handshake: %w".
qm::Error writingError(const qm::Error& streamErr);
qm::Error flushingError(const qm::Error& streamErr);

// The whole line for a message: compact JSON, members in their fixed order,
// every member present, then one line feed. The error, if any, is already
// "securechannel: encoding handshake message: %w".
qm::Result<std::string> encodeJSONLine(const msgClient1& m);
qm::Result<std::string> encodeJSONLine(const msgServer1& m);
qm::Result<std::string> encodeJSONLine(const msgClient2& m);
qm::Result<std::string> encodeJSONLine(const msgServer2& m);

// Strict decoding of one line (without its line feed) into a record: the first
// JSON value must be an object (or null); text after it is ignored; a key that
// names no field, or a member of the wrong type, fails; null or absent members
// leave the field as it was. Failures are
// "securechannel: malformed handshake message: %w".
qm::Error decodeJSONLine(std::string_view line, msgClient1& m);
qm::Error decodeJSONLine(std::string_view line, msgServer1& m);
qm::Error decodeJSONLine(std::string_view line, msgClient2& m);
qm::Error decodeJSONLine(std::string_view line, msgServer2& m);

// Assembles one line byte by byte with a cap: the byte that makes the line
// longer than max fails at once, without waiting for a line feed. A carriage
// return is an ordinary byte.
class LineReader {
 public:
  enum class Status { More, Line, TooLong };

  explicit LineReader(size_t max = MaxHandshakeLine);

  // Takes one byte; returns the new status. Only call while status() is More.
  Status push(uint8_t b);
  // Takes bytes from the front of in until the line is complete or too long;
  // returns how many it consumed (the line feed included). The bytes after
  // them belong to the caller.
  size_t feed(std::span<const uint8_t> in);

  Status status() const { return status_; }
  // The line without its line feed; complete once status() is Line.
  const std::string& line() const { return line_; }

 private:
  size_t max_;
  std::string line_;
  Status status_ = Status::More;
};

// Padded standard base64 (RFC 4648 section 4).
std::string b64(std::span<const uint8_t> bytes);
// Strict padded standard base64: no missing padding, no white space, no other
// alphabet. The error describes the first offending input byte.
qm::Result<Bytes> base64Decode(std::string_view text);
// base64Decode plus an exact-length check:
// "securechannel: %s is not valid base64: %w", "securechannel: %s has length %d, want %d".
qm::Result<Bytes> decodeB64(std::string_view text, size_t want, std::string_view name);

// Acceptance rules, applied by the reader of each message in this order.
struct Client1Values {
  Bytes ce;   // 32
  Bytes cek;  // 1568
};
qm::Result<Client1Values> acceptClient1(const msgClient1& m);

struct Server1Values {
  Bytes se;   // 32
  Bytes cte;  // 1568
  Bytes enc;  // sealed server identity, length not enforced here
};
qm::Result<Server1Values> acceptServer1(const msgServer1& m);

// The decoded "enc" blob of c2 / s2 (length not enforced here).
qm::Result<Bytes> acceptClient2(const msgClient2& m);
qm::Result<Bytes> acceptServer2(const msgServer2& m);

// "securechannel: server KEM ciphertext to client has wrong length": the
// opened s2 blob must be exactly one 1568-byte ciphertext.
const qm::Error& ErrServerKEMCiphertextLength();

// Field list: for each field, its length as 4 bytes big-endian, then its bytes.
Bytes concatFields(std::initializer_list<std::span<const uint8_t>> fields);
// Exactly n fields and nothing after them; every failure is ErrInvalidPeerKeyMaterial().
qm::Result<std::vector<Bytes>> splitFields(std::span<const uint8_t> b, size_t n);

struct Client2Fields {
  Bytes idC;
  Bytes sigC;
  Bytes cts;
};
qm::Result<Client2Fields> splitClient2(std::span<const uint8_t> b);

}  // namespace securechannel
