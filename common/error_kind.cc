// Names of the error kinds.
#include "common/error_kind.h"

namespace qm {

// Turns an error kind into a fixed string literal, so the returned view stays valid for the whole
// run. The switch has no default label, which lets a compiler that checks enum switches warn about
// an enumerator without a case.
std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnspecified: return "";
    case ErrorKind::kRelayGone: return "relay-gone";
    case ErrorKind::kRelayRefused: return "relay-refused";
    case ErrorKind::kRoomFull: return "room-full";
    case ErrorKind::kRelayProtocol: return "relay-protocol";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kIdentityChanged: return "identity-changed";
    case ErrorKind::kSelfConnection: return "self-connection";
    case ErrorKind::kHandshakeRefused: return "handshake-refused";
    case ErrorKind::kTransport: return "transport";
    case ErrorKind::kTooLarge: return "too-large";
    case ErrorKind::kLinkMismatch: return "link-mismatch";
  }
  // Reached by a value with no case, which then reads like kUnspecified.
  return "";
}

}  // namespace qm
