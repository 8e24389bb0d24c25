// What kind of failure an error is, for the decisions that depend on it (retry, exit status).
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

// Set where a failure arises and carried through every wrapping, so that a
// caller deciding whether to retry, or which exit status to give, reads a
// value instead of matching the words of a message that may be reworded.
enum class ErrorKind : uint8_t {
  kUnspecified,       // nothing below; no decision hangs on it
  kRelayGone,         // the relay could not be reached, or dropped the socket before pairing
  kRelayRefused,      // the relay refused the join (limits, a bad room name...)
  kRoomFull,          // the room already holds two people
  kRelayProtocol,     // the relay said something the join does not understand
  kTimeout,           // a deadline passed: opening, pairing, a handshake or a read
  kIdentityChanged,   // the peer is not the identity pinned for the room or the one expected
  kSelfConnection,    // the peer is this identity itself (another tab or window)
  kHandshakeRefused,  // the handshake failed a check (a signature, a key, a message)
  kTransport,         // the connection broke after pairing
  kTooLarge,          // a message over the size limit
  kLinkMismatch,      // an invitation link and the person who answered it disagree
};

// The name the page and the terminal peer's events carry: "relay-gone",
// "relay-refused", "room-full", "relay-protocol", "timeout",
// "identity-changed", "self-connection", "handshake-refused", "transport",
// "too-large", "link-mismatch"; "" for kUnspecified.
std::string_view ErrorKindName(ErrorKind kind);

// Every kind, kUnspecified first, for tables that must cover them all.
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::kUnspecified,      ErrorKind::kRelayGone,      ErrorKind::kRelayRefused,
    ErrorKind::kRoomFull,         ErrorKind::kRelayProtocol,  ErrorKind::kTimeout,
    ErrorKind::kIdentityChanged,  ErrorKind::kSelfConnection, ErrorKind::kHandshakeRefused,
    ErrorKind::kTransport,        ErrorKind::kTooLarge,       ErrorKind::kLinkMismatch,
};

}  // namespace qm
